// The page's entry. The boot's first bridge calls leave before the rest of the
// interface is parsed and evaluated; the frame takes their answers when it
// makes those calls itself.
import './styles.css';
import { Methods } from './generated/methods';
import { createShellRuntime, withEarlyCalls } from './lib/runtime';

const runtime = withEarlyCalls(createShellRuntime(), [Methods.GetLaunchContext.id, Methods.GetAppInfo.id, Methods.GetReportingPreferences.id]);
void import('./boot').then(({ mount }) => mount(runtime));
