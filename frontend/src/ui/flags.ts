// The country-flag style sheet loads once, when the home view first appears or
// 1.5 seconds after the page starts, whichever comes first.
let loading: Promise<unknown> | undefined;
export function loadFlags() {
  loading ??= import('../generated/flags.css').catch((e) => { loading = undefined; console.error('flag styles failed', e); });
  return loading;
}
export function scheduleFlags() { setTimeout(loadFlags, 1500); }
