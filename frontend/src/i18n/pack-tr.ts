// One language's text table, loaded when the interface first uses that language.
import { flatten } from './table';
import { tr } from './tr';
import { trMore } from './more-ar-fa-tr';
import { trScreens } from './screens-ar-fa-tr';
import { trLists } from './lists-ar-fa-tr';
import { trAreas } from './tr-areas';
export const table = { ...flatten(tr), ...flatten(trMore), ...flatten(trScreens), ...flatten(trLists), ...flatten(trAreas) };
