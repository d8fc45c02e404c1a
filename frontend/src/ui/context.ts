import { createContext } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { bindTexts, type TextFn } from '../lib/i18n';
import type { Store } from '../lib/store';

export interface TextContextValue { t: TextFn; language: string }
export const TextContext = createContext<TextContextValue>({ t: bindTexts('en'), language: 'en' });
export const useTexts = () => useContext(TextContext);

export function useStore<S extends object>(store: Store<S>): S {
  const [s, set] = useState(store.get());
  useEffect(() => { set(store.get()); return store.subscribe(set); }, [store]);
  return s;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Keeps the keyboard focus inside a modal while it is open and gives it back on close. */
export function useFocusTrap(active: boolean, onEscape?: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    if (!active) return;
    const previous = document.activeElement as HTMLElement | null;
    const root = ref.current;
    const items = () => (root ? [...root.querySelectorAll<HTMLElement>(FOCUSABLE)] : []);
    (root?.querySelector<HTMLElement>('[data-autofocus]') ?? items()[0])?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && escape.current) { e.preventDefault(); escape.current(); return; }
      // WebKitGTK reports Shift+Tab (the ISO_Left_Tab keysym) with key "Unidentified" and code "Tab".
      if (e.key !== 'Tab' && e.code !== 'Tab') return;
      const list = items();
      if (list.length === 0) { e.preventDefault(); return; }
      const first = list[0];
      const last = list[list.length - 1];
      const at = document.activeElement as HTMLElement | null;
      const inside = !!at && !!root?.contains(at);
      if (e.shiftKey && (at === first || !inside)) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && (at === last || !inside)) { e.preventDefault(); first.focus(); }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous && document.contains(previous)) previous.focus();
    };
  }, [active]);
  return ref;
}
