// Small shared pieces: the brand icon, help links, buttons and the flag element.
import iconURL from '../assets/icon.svg';
import { helpURL } from '../lib/errors';
import { flagClass } from '../lib/i18n';
import { useFocusTrap, useTexts } from './context';
import type { Backend } from '../lib/backend';

export const BrandIcon = ({ size = 56, alt = 'Zelmar' }: { size?: number; alt?: string }) => (
  <img class="brandIcon" src={iconURL} width={size} height={size} alt={alt} />
);

export function HelpLink({ article, backend, label }: { article: number | undefined; backend: Backend; label?: string }) {
  const { t } = useTexts();
  if (article === undefined) return null;
  const url = helpURL(article);
  return (
    <a class="helpLink" href={url} onClick={(e) => { e.preventDefault(); backend.openURL(url); }}>
      {label ?? t('common.viewHelp')}
    </a>
  );
}

export function Flag({ country }: { country: string }) {
  const cls = flagClass(country);
  return cls ? <span class={cls} aria-hidden="true" /> : (
    <svg class="flagGlyph fallback" viewBox="0 0 24 24" width="20" height="16" aria-hidden="true">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="1.6" />
      <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" fill="none" stroke="currentColor" stroke-width="1.4" />
    </svg>
  );
}

/** A small padlock, drawn (no emoji font is assumed on the desktop). */
export const LockIcon = () => (
  <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
    <rect x="3" y="7" width="10" height="7" rx="1.5" fill="currentColor" />
    <path d="M5 7V5a3 3 0 0 1 6 0v2" fill="none" stroke="currentColor" stroke-width="1.6" />
  </svg>
);

/** A modal dialog over the window; a click outside it or Escape closes it. */
export function Dialog({ onClose, cls, children }: { onClose: () => void; cls: string; children: preact.ComponentChildren }) {
  const ref = useFocusTrap(true, onClose);
  return (
    <div class="overlay" role="presentation" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class={`dialog ${cls}`} role="dialog" aria-modal="true" ref={ref}>{children}</div>
    </div>
  );
}
