// One language's text table, loaded when the interface first uses that language.
import { flatten } from './table';
import { ar } from './ar';
import { arMore } from './more-ar-fa-tr';
import { arScreens } from './screens-ar-fa-tr';
import { arLists } from './lists-ar-fa-tr';
import { arAreas } from './ar-areas';
export const table = { ...flatten(ar), ...flatten(arMore), ...flatten(arScreens), ...flatten(arLists), ...flatten(arAreas) };
