// The account sheets: change password, delete account, the DNS, protocol and
// language choices and the debug sheet; the host that opens the named one.
import { useEffect, useState } from 'preact/hooks';
import { settingsSaver, deleteAccount } from '../../lib/accountActions';
import { errorText } from '../../lib/errors';
import type { FrameController } from '../../lib/frame';
import { useStore, useTexts } from '../context';
import { Row, Sheet, copyText } from './parts';
import { LoginSheet } from './SignIn';
import { RoutingSheet } from './RoutingSheet';
import type { DebugInfoOutput } from '../../generated/records';


export function SheetHost({ frame, name }: { frame: FrameController; name: string }) {
  const close = () => frame.store.set({ sheet: undefined });
  switch (name) {
    case 'login': return <LoginSheet frame={frame} onClose={close} />;
    case 'changePassword': return <PasswordSheet frame={frame} onClose={close} />;
    case 'deleteAccount': return <DeleteSheet frame={frame} onClose={close} />;
    case 'dns': case 'protocol': case 'language': return <ChoiceSheet frame={frame} kind={name} onClose={close} />;
    case 'debug': return <DebugSheet frame={frame} onClose={close} />;
    case 'routing': return <RoutingSheet frame={frame} onClose={close} />;
    default: return null;
  }
}

function PasswordSheet({ frame, onClose }: { frame: FrameController; onClose: () => void }) {
  const { t } = useTexts();
  const [pw, setPw] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const submit = async () => {
    if (busy || !pw || !confirm) return;
    if (pw !== confirm) { setMessage(t('password.mismatch')); return; }
    setBusy(true);
    setMessage('');
    try {
      await frame.backend.changePassword(pw);
      onClose();
    } catch {
      setMessage(t('password.updateFailed'));
    } finally { setBusy(false); }
  };
  return (
    <Sheet name="changePassword" title={t('modal.changePassword')} onClose={onClose}>
      <form class="codeForm" noValidate onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <label class="field"><span>{t('password.new')}</span>
          <input type="password" required autoComplete="new-password" value={pw} onInput={(e) => setPw((e.target as HTMLInputElement).value)} /></label>
        <label class="field"><span>{t('password.confirm')}</span>
          <input type="password" required autoComplete="new-password" value={confirm} onInput={(e) => setConfirm((e.target as HTMLInputElement).value)} /></label>
        <button type="submit" class="primary" disabled={busy || !pw || !confirm}>{t(busy ? 'password.updating' : 'password.update')}</button>
        {message && <p class="errorLine" role="alert">{message}</p>}
      </form>
    </Sheet>
  );
}

function DeleteSheet({ frame, onClose }: { frame: FrameController; onClose: () => void }) {
  const { t } = useTexts();
  const [busy, setBusy] = useState(false);
  const run = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await deleteAccount(frame);
      onClose();
    } catch (e) {
      frame.showToast(errorText(e, t));
    } finally { setBusy(false); }
  };
  return (
    <Sheet name="deleteAccount" title={t('modal.deleteAccount')} onClose={onClose}>
      <h3 class="sheetHeading">{t('delete.title')}</h3>
      <p class="secondaryLine">{t('delete.body')}</p>
      <div class="sheetActions">
        <button class="secondary" onClick={onClose}>{t('common.cancel')}</button>
        <button class="danger" disabled={busy} onClick={() => void run()}>{t(busy ? 'delete.deleting' : 'account.deleteAccount')}</button>
      </div>
    </Sheet>
  );
}

const CHOICES: Record<'dns' | 'protocol' | 'language', { setting: 'dnsOption' | 'preferredProtocol' | 'language'; options: [string, string, boolean][]; title: string }> = {
  dns: { setting: 'dnsOption', title: 'modal.dns', options: [['default', 'dns.default', true], ['cloudflare', 'Cloudflare', false], ['google', 'Google DNS', false]] },
  protocol: { setting: 'preferredProtocol', title: 'modal.protocol', options: [['auto', 'protocol.auto', true], ['stealth', 'Zelmar Stealth', false], ['fast', 'Zelmar Fast', false], ['turbo', 'Zelmar Turbo', false]] },
  language: { setting: 'language', title: 'modal.language', options: [['system', 'language.default', true], ['zh-Hans', 'language.zhHans', true], ['en', 'language.english', true],
    ['ar', 'language.arabic', true], ['fa', 'language.persian', true], ['tr', 'language.turkish', true]] },
};

function ChoiceSheet({ frame, kind, onClose }: { frame: FrameController; kind: 'dns' | 'protocol' | 'language'; onClose: () => void }) {
  const s = useStore(frame.store);
  const { t } = useTexts();
  const c = CHOICES[kind];
  const current = String(s.settings[c.setting] ?? '');
  const choose = (value: string) => {
    onClose();
    if (value !== current) void settingsSaver(frame).save({ [c.setting]: value });
  };
  return (
    <Sheet name={kind} title={t(c.title)} onClose={onClose}>
      <div class="choiceList" role="radiogroup">
        {c.options.map(([value, label, key]) => (
          <button key={value} class={`choice${value === current ? ' selected' : ''}`} role="radio" aria-checked={value === current} data-value={value}
            disabled={s.settingsBusy} onClick={() => choose(value)}>
            <span dir="auto">{key ? t(label) : label}</span>
            {value === current && <span class="check" aria-hidden="true">✓</span>}
          </button>
        ))}
      </div>
      {kind === 'language' && <p class="secondaryLine">{t('language.applyAfterReopen')}</p>}
    </Sheet>
  );
}

/** A byte count: "N B" below 1,000, then KB and MB with one decimal, GB with two. */
export function debugSize(bytes: unknown): string {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '';
  if (n < 1000) return `${Math.round(n)} B`;
  if (n < 1e6) return `${(n / 1e3).toFixed(1)} KB`;
  if (n < 1e9) return `${(n / 1e6).toFixed(1)} MB`;
  return `${(n / 1e9).toFixed(2)} GB`;
}

function DebugSheet({ frame, onClose }: { frame: FrameController; onClose: () => void }) {
  const s = useStore(frame.store);
  const { t } = useTexts();
  const [info, setInfo] = useState<DebugInfoOutput | undefined>(undefined);
  const [line, setLine] = useState('');
  const b = frame.backend;
  const reload = async () => setInfo(await b.getDebugInfo().catch(() => undefined));
  useEffect(() => { void reload(); }, []);
  const act = async (fn: () => Promise<unknown>) => {
    try { await fn(); } catch (e) { setLine(errorText(e, t)); }
  };
  const exportLogs = () => act(async () => {
    const path = await b.exportDebugLogs();
    setLine(t('debug.exported', { path: typeof path === 'string' ? path : '' }));
    await reload();
  });
  const v = (x: unknown) => (x === undefined || x === null || x === '' ? t('common.loading') : String(x));
  const rows: [string, string][] = info === undefined ? [] : [
    [t('debug.files'), v(info.logFileCount)],
    [t('debug.size'), info.logTotalSizeBytes === undefined ? t('common.loading') : debugSize(info.logTotalSizeBytes)],
    [t('debug.logDir'), v(info.logDirectory)],
    [t('debug.connection'), v(info.connectionState)],
    [t('debug.killSwitch'), v(info.killSwitchState)],
    [t('debug.xray'), info.xrayVersion || 'unknown'],
    ['API', v(info.apiBaseUrl)],
    ['Channel', v(info.channel)],
    ['Capabilities', Array.isArray(info.capabilities) ? info.capabilities.join(', ') : v(info.capabilities)],
    ['Token', v(info.tokenProtection)],
    [t('debug.dataDir'), v(info.dataDir)],
    [t('debug.session'), v(info.sessionPath)],
    [t('debug.routing'), v(info.routingPath)],
    [t('debug.settings'), v(info.settingsPath)],
    [t('debug.pendingReports'), v(info.pendingDisconnectCount)],
    [t('debug.reportQueue'), v(info.disconnectQueuePath)],
  ];
  return (
    <Sheet name="debug" title={t('modal.debug')} onClose={onClose}>
      <div class="sheetActions wrap">
        <button class="secondary" onClick={() => void exportLogs()}>{t('debug.exportLogs')}</button>
        <button class="secondary" onClick={() => void act(() => b.revealDebugLogs())}>{t('debug.showLogFiles')}</button>
        <button class="danger" onClick={() => void act(async () => { await b.clearDebugLogs(); await reload(); })}>{t('debug.clearLogs')}</button>
      </div>
      {line && <p class="secondaryLine debugLine" dir="auto">{line}</p>}
      <div class="rowGroup">
        <Row icon="doc" title={t('debug.writeLogs')} detail={t('debug.writeLogsDetail')} toggle={!!s.settings.diagnosticLogsEnabled} disabled={s.settingsBusy}
          onClick={() => void settingsSaver(frame).save({ diagnosticLogsEnabled: !s.settings.diagnosticLogsEnabled }).then(() => reload())} />
      </div>
      <div class="debugRows">
        {(info === undefined ? [[t('debug.files'), t('common.loading')]] : rows).map(([label, value]) => (
          <button key={label} class="debugRow" onClick={() => void copyText(value)}>
            <span class="debugLabel">{label}</span><span class="debugValue" dir="ltr">{value}</span>
          </button>
        ))}
      </div>
    </Sheet>
  );
}
