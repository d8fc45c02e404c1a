// The quit prompt's payload as the shell sends it with "app:quit-confirm".
export interface QuitPayload { message: string; disconnect: string; keep: string; cancel: string; language: string }

export function readQuitPayload(data: unknown): QuitPayload | undefined {
  if (typeof data !== 'object' || data === null) return undefined;
  const d = data as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === 'string' ? v : '');
  return { message: s(d.message), disconnect: s(d.disconnect), keep: s(d.keep), cancel: s(d.cancel), language: s(d.language) };
}

/** The quit dialog is written right to left for Arabic and Persian (any region). */
export const quitIsRTL = (language: string) => /^(ar|fa)(\b|[-_])/i.test(language.trim());
