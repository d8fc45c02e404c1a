// The page's entry. The boot's first bridge calls leave before the rest of the
// interface is parsed and evaluated, which waits for the view's first frame;
// the frame takes their answers when it makes those calls itself.
import './styles.css';
import { Methods } from './generated/methods';
import { afterFirstFrame } from './lib/frame/firstDraw';
import { createShellRuntime, withEarlyCalls } from './lib/runtime';

// The boot restores the session once it has the application's information and
// the reporting preferences (read or failed): that call leaves as soon as they answer.
const runtime = withEarlyCalls(createShellRuntime(), [Methods.GetLaunchContext.id, Methods.GetAppInfo.id, Methods.GetReportingPreferences.id],
  [{ id: Methods.RestoreSession.id, after: [Methods.GetAppInfo.id], settled: [Methods.GetReportingPreferences.id] }]);
afterFirstFrame({
  hidden: () => document.visibilityState === 'hidden',
  requestFrame: (fn) => requestAnimationFrame(fn),
  clock: { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
}, () => void import('./boot').then(({ mount }) => mount(runtime)));
