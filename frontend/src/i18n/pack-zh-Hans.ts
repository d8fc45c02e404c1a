// One language's text table, loaded when the interface first uses that language.
import { flatten } from './table';
import { zhHans } from './zh-Hans';
export const table = flatten(zhHans);
