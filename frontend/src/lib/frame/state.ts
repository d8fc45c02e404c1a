// The frame's state: what the page shows, its defaults and the small rules
// that read the App's records the same way everywhere.
import type { AppError } from '../apperror';
import type { Notice } from '../notices';
import type {
  AppConfigOutput, ConnectProgress, CurrentConnectionOutput, DesktopSettingsOutput, DeviceOutput, FeatureFlagsOutput, LaunchContextOutput,
  Preferences, RecoveryStatusOutput, RoutingPreferencesOutput, ServerListOutput, ServerOutput, SessionOutput, SessionStateOutput,
  TrafficStateOutput, UserProfileOutput, WelcomeGiftOutput,
} from '../../generated/records';

export type BootState = 'booting' | 'ready' | 'failed' | 'loginRequired' | 'forcedUpdate' | 'maintenance';
export type Tab = 'home' | 'servers' | 'account';

export interface Toast { message: string; article?: number; checkoutProcessing: boolean; seq: number }

/** The welcome gift being shown, with the profile it was shown for. */
export type ShownGift = WelcomeGiftOutput & { profileId?: string };

/** The account's devices as the account tab shows them. */
export interface Devices { devices: DeviceOutput[]; deviceCount: number; deviceLimit: number }

export const DEFAULT_SETTINGS: DesktopSettingsOutput = {
  killSwitchEnabled: false, allowLANEnabled: true, allowLANExplicit: false, keepConnectedEnabled: true, keepConnectedExplicit: false,
  autoReconnectEnabled: true, launchAtLoginEnabled: false, connectOnLaunchEnabled: false, notificationsEnabled: true,
  diagnosticLogsEnabled: false, dnsOption: 'default', preferredProtocol: 'auto', language: 'en',
};

export const emptyServerList = (): ServerListOutput => ({
  sections: [],
  networkAccess: { present: false, allowed: true, independentNodesAllowed: true, sharedNodesAllowed: false, upgradePromptRequired: false },
  quickConnect: { useAutoConnect: false, rule: 0 }, fetchedAt: '', legacy: false, freeSharedNodesEnabled: false,
  connectionMode: '', autoSelectAvailable: false,
});

export const noDevices = (): Devices => ({ devices: [], deviceCount: 0, deviceLimit: 1 });

export interface FrameState {
  bootState: BootState;
  startupMessage: string;
  startupError: AppError | undefined;
  tab: Tab;
  config: AppConfigOutput | undefined;
  flags: FeatureFlagsOutput;
  version: string;
  launchContext: LaunchContextOutput | undefined;
  session: SessionOutput | undefined;
  sessionState: SessionStateOutput | undefined;
  connectionState: string;
  /** Whether the connection state is an answer (the initial "disconnected" is not): until then the page shows its booting state. */
  connectionKnown: boolean;
  connectBusy: boolean;
  connectedSince: number | undefined;
  /** The last stop did not take the tunnel down (no answer or an error). */
  stopFailed: boolean;
  traffic: { bytesSent: number; bytesRecv: number };
  trafficState: TrafficStateOutput | null | undefined;
  profile: UserProfileOutput | undefined;
  recovery: Partial<RecoveryStatusOutput>;
  progress: ConnectProgress | undefined;
  mode: 'auto' | 'manual';
  selectedNodeId: string;
  currentConnection: CurrentConnectionOutput | undefined;
  connectedNodeId: string;
  connectedAuto: boolean;
  servers: ServerListOutput;
  serversLoading: boolean;
  serversFailed: boolean;
  settings: DesktopSettingsOutput;
  routing: Partial<RoutingPreferencesOutput>;
  reporting: Preferences | undefined;
  serviceUnavailable: boolean;
  notice: Notice | undefined;
  noticeDisplayed: boolean;
  orphanNotice: 'cleaned' | 'failed' | undefined;
  sheet: string | undefined;
  paywallContext: string;
  unreadCount: number;
  toast: Toast | undefined;
  windowVisible: boolean;
  launchReady: boolean;
  updateLater: boolean;
  welcomeGift: ShownGift | undefined;
  devices: Devices;
  devicesLoading: boolean;
  devicesError: string;
  repairing: boolean;
  diagnosticsReady: boolean;
  settingsBusy: boolean;
  reportingBusy: boolean;
  reportingError: string;
}

/** The version the shell writes into the document, so that the first frame shows it (empty when served elsewhere). */
export function documentVersion(): string {
  if (typeof document === 'undefined') return '';
  return document.querySelector('meta[name="zelmar-version"]')?.getAttribute('content')?.trim() ?? '';
}

/** The milliseconds of a recorded start time; undefined when missing, unreadable or the zero time. */
export function recordedStart(startedAt: unknown): number | undefined {
  if (typeof startedAt !== 'string' || startedAt === '') return undefined;
  const t = new Date(startedAt).getTime();
  return Number.isFinite(t) && t > 0 ? t : undefined;
}

export const tabFromHash = (hash: string | undefined): Tab =>
  hash === '#servers' ? 'servers' : hash === '#account' ? 'account' : 'home';

export const isShared = (n: ServerOutput | undefined) => n?.category === 'free_shared' || n?.shared === true;
export const allNodes = (list: ServerListOutput | undefined): ServerOutput[] => (list?.sections ?? []).flatMap((s) => s?.servers ?? []);
export const findNode = (list: ServerListOutput | undefined, id: string) => (id ? allNodes(list).find((n) => n?.id === id) : undefined);
export const selectable = (n: ServerOutput | undefined) => !!n && !n.locked && n.access?.allowed !== false;

/** The node a list selects: the stored one while it can be chosen, else the list's quick-connect node, else none. */
export function defaultSelection(list: ServerListOutput | undefined, stored: string): string {
  const node = findNode(list, stored);
  if (node && selectable(node)) return stored;
  const q = list?.quickConnect?.nodeId;
  if (q && findNode(list, q)) return q;
  return '';
}

/** Whether two answers of the backend are the same record (its JSON texts match). */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  try { return JSON.stringify(a) === JSON.stringify(b); } catch { return false; }
}

/** Whether a progress record shows a connect running: its phase is set and neither "idle" nor "failed" (a client
 * that has not connected since it started answers the zero record, phase empty, e.g. over a tunnel it restored). */
export function connectRunning(progress: ConnectProgress | undefined): boolean {
  return !!progress?.phase && progress.phase !== 'idle' && progress.phase !== 'failed';
}

/** A named point of the boot on the page's performance timeline (the shell's benchmarks read them). */
export function mark(name: string) {
  try { performance.mark(name); } catch { /* no performance timeline */ }
}
