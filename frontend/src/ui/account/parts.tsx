// Pieces of the account tab and its sheets: setting rows, switches, section
// labels, the sheet frame and text that isolates Latin runs in RTL languages.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { latinRuns, sectionLabel } from '../../lib/account';
import { isRTL } from '../../lib/i18n';
import { useFocusTrap, useTexts } from '../context';

/** A text whose Latin runs read left to right inside right-to-left text. */
export function Mixed({ text }: { text: string }) {
  const { language } = useTexts();
  const runs = latinRuns(text, isRTL(language));
  if (runs.length === 1 && !runs[0].ltr) return <>{text}</>;
  return <>{runs.map((r, i) => (r.ltr ? <bdi key={i} dir="ltr">{r.text}</bdi> : r.text))}</>;
}

export function SectionLabel({ text }: { text: string }) {
  const { language } = useTexts();
  return <h3 class="sectionLabel">{sectionLabel(language, text)}</h3>;
}

export type RowIcon = 'shield' | 'lan' | 'dns' | 'route' | 'link' | 'refresh' | 'protocol' | 'gift' | 'users' | 'id' | 'bell' | 'power' | 'play'
  | 'globe' | 'help' | 'bug' | 'pulse' | 'chat' | 'doc' | 'lock' | 'exit' | 'trash' | 'chart';

const ICONS: Record<RowIcon, string> = {
  shield: 'M12 3l7 3v6c0 4.2-3 7.6-7 9-4-1.4-7-4.8-7-9V6z',
  lan: 'M4 5h16v10H4zM9 19h6M12 15v4',
  dns: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z',
  route: 'M6 19a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM18 9a2 2 0 1 0 0-4 2 2 0 0 0 0 4zM6 15V9a4 4 0 0 1 4-4h6M18 9v6a4 4 0 0 1-4 4H8',
  link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  refresh: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
  protocol: 'M13 2 4 14h7l-1 8 9-12h-7z',
  gift: 'M4 10h16v10H4zM3 7h18v3H3zM12 7v13M12 7c-1.5-3-5-3-5-1s3 1 5 1c2 0 5 1 5-1s-3.5-2-5 1',
  users: 'M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM3 20c0-3.3 2.7-6 6-6s6 2.7 6 6M16 11a3 3 0 1 0 0-6M21 20c0-2.8-1.8-5-4-5.7',
  id: 'M4 5h16v14H4zM8 10h.01M11 10h5M8 14h8',
  bell: 'M6 16V11a6 6 0 1 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0',
  power: 'M12 3v8M6.4 6.4a8 8 0 1 0 11.2 0',
  play: 'M7 4l13 8-13 8z',
  globe: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18',
  help: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6V14M12 17h.01',
  bug: 'M8 8h8v9a4 4 0 0 1-8 0zM9 5l1.5 3M15 5l-1.5 3M4 12h4M16 12h4M5 18l3-2M19 18l-3-2',
  pulse: 'M3 12h4l2-5 4 10 2-5h6',
  chat: 'M4 5h16v11H8l-4 4z',
  doc: 'M6 3h9l3 3v15H6zM9 11h6M9 15h6',
  lock: 'M6 11h12v9H6zM8 11V8a4 4 0 0 1 8 0v3',
  exit: 'M14 4h6v16h-6M10 8l-4 4 4 4M6 12h10',
  trash: 'M5 7h14M9 7V4h6v3M7 7l1 13h8l1-13',
  chart: 'M4 20V10M10 20V4M16 20v-7M22 20H2',
};

export const Icon = ({ name }: { name: RowIcon }) => (
  <span class={`rowIcon icon-${name}`} aria-hidden="true">
    <svg viewBox="0 0 24 24" width="18" height="18"><path d={ICONS[name]} fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" /></svg>
  </span>
);

export interface RowProps {
  icon: RowIcon; title: string; detail?: string; warning?: string; value?: string;
  toggle?: boolean; chevron?: boolean; settingId?: string; disabled?: boolean; danger?: boolean; onClick?: () => void;
}

export function Row({ icon, title, detail, warning, value, toggle, chevron, settingId, disabled, danger, onClick }: RowProps) {
  return (
    <button class={`settingRow${danger ? ' danger' : ''}`} data-setting-id={settingId} disabled={disabled} onClick={onClick}
      role={toggle !== undefined ? 'switch' : undefined} aria-checked={toggle !== undefined ? toggle : undefined}>
      <Icon name={icon} />
      <span class="rowText">
        <span class="rowTitle"><Mixed text={title} /></span>
        {detail && <span class="rowDetail"><Mixed text={detail} /></span>}
        {warning && <span class="rowWarning"><Mixed text={warning} /></span>}
      </span>
      {value !== undefined && <span class="rowValue" dir="auto">{value}</span>}
      {toggle !== undefined && <span class={`switch${toggle ? ' on' : ''}`} aria-hidden="true"><span class="knob" /></span>}
      {chevron && <span class="chevron" aria-hidden="true">›</span>}
    </button>
  );
}

/** A modal sheet: title, close button, Escape closes, focus stays inside. */
export function Sheet({ title, onClose, children, name }: { title: string; onClose: () => void; children: ComponentChildren; name: string }) {
  const { t } = useTexts();
  const ref = useFocusTrap(true, onClose);
  return (
    <div class="overlay sheetOverlay" role="presentation" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class="sheet" role="dialog" aria-modal="true" aria-label={title} data-sheet={name} ref={ref}>
        <header class="sheetHeader">
          <h2>{title}</h2>
          <button class="sheetClose" aria-label={t('modal.close')} title={t('modal.close')} onClick={onClose}>×</button>
        </header>
        <div class="sheetBody">{children}</div>
      </div>
    </div>
  );
}

/** A copy button that reads "copied" for 1.5 seconds after a click. */
export function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (text: string) => {
    void copyText(text);
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return [copied, copy];
}

/** Copies a text: the clipboard interface where the web view offers it, else a selected text field's copy command. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.style.position = 'fixed';
    field.style.opacity = '0';
    document.body.appendChild(field);
    field.select();
    try { return document.execCommand('copy'); } catch { return false; } finally { field.remove(); }
  }
}
