// The page's entry. The boot's first bridge calls leave before the rest of the
// interface is parsed and evaluated; the frame takes their answers when it
// makes those calls itself.
import './styles.css';
import { Methods } from './generated/methods';
import { createShellRuntime, withEarlyCalls } from './lib/runtime';

// The boot restores the session once it has the application's information and
// the reporting preferences (read or failed): that call leaves as soon as they answer.
const runtime = withEarlyCalls(createShellRuntime(), [Methods.GetLaunchContext.id, Methods.GetAppInfo.id, Methods.GetReportingPreferences.id],
  [{ id: Methods.RestoreSession.id, after: [Methods.GetAppInfo.id], settled: [Methods.GetReportingPreferences.id] }]);
void import('./boot').then(({ mount }) => mount(runtime));
