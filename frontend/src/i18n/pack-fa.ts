// One language's text table, loaded when the interface first uses that language.
import { flatten } from './table';
import { fa } from './fa';
import { faMore } from './more-ar-fa-tr';
import { faScreens } from './screens-ar-fa-tr';
import { faLists } from './lists-ar-fa-tr';
import { faAreas } from './fa-areas';
export const table = { ...flatten(fa), ...flatten(faMore), ...flatten(faScreens), ...flatten(faLists), ...flatten(faAreas) };
