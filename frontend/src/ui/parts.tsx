// Small shared pieces: the brand icon, help links, buttons and the flag element.
import iconURL from '../assets/icon.svg';
import { helpURL } from '../lib/errors';
import { flagClass } from '../lib/i18n';
import { useTexts } from './context';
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
  return cls ? <span class={cls} aria-hidden="true" /> : <span class="flagGlyph fallback" aria-hidden="true">🌐</span>;
}
