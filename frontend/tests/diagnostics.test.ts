import { describe, expect, it, vi } from 'vitest';
import { DiagnosticsController, failureKey, prepareFeedback, readError, type DiagnosticsDeps } from '../src/lib/diagnostics';
import { backendError } from './fakes';

const NOW = Date.parse('2027-01-10T12:00:00Z');
const iso = (ms: number) => new Date(NOW + ms).toISOString();
const pending = (id = 'r1', over = {}) => ({ id, status: 'pending', expiresAt: iso(3_600_000), ...over });

function controller(over: Partial<DiagnosticsDeps> = {}) {
  let now = NOW;
  const deps: DiagnosticsDeps = {
    getDiagnosticsStatus: vi.fn(async () => ({ enabled: true })),
    respondDiagnosticsRequest: vi.fn(async () => ({ enabled: true })),
    uploadDiagnostics: vi.fn(async () => ({ code: 'ZX-4411', expiresAt: iso(86_400_000) })),
    submitFeedback: vi.fn(async () => ({ feedbackId: 'fb1' })),
    now: () => now,
    ...over,
  };
  const c = new DiagnosticsController(deps);
  c.setScope('u1:3');
  return { c, deps, advance: (ms: number) => { now += ms; } };
}

describe('diagnostics controller: support requests', () => {
  it('a live pending request opens the consent once per scope; closing declines it', async () => {
    const status = { enabled: true, request: pending() };
    const { c, deps } = controller({ getDiagnosticsStatus: vi.fn(async () => status) });
    await c.refresh();
    expect(c.state).toMatchObject({ enabled: true, dialog: 'diagnostics', phase: 'consent', trigger: 'requested', request: { id: 'r1' } });
    c.close();
    await vi.waitFor(() => expect(c.state.dialog).toBe('none'));
    expect(deps.respondDiagnosticsRequest).toHaveBeenCalledWith('r1', false);
    await c.refresh();
    expect(c.state.dialog).toBe('none');
    c.setScope('u1:4');
    await c.refresh();
    expect(c.state).toMatchObject({ dialog: 'diagnostics', request: { id: 'r1' } });
  });

  it.each([
    ['expired', pending('r1', { expiresAt: iso(-1000) })],
    ['answered', pending('r1', { status: 'uploaded' })],
    ['without expiry', { id: 'r1', status: 'pending' }],
  ])('an %s request is ignored', async (_n, request) => {
    const { c } = controller({ getDiagnosticsStatus: async () => ({ enabled: true, request }) });
    await c.refresh();
    expect(c.state).toMatchObject({ enabled: true, dialog: 'none', phase: 'idle' });
  });

  it('an accepted request with verbose logging opens collecting, and uploads once the time passed', async () => {
    const request = { id: 'r2', status: 'accepted', verboseUntil: iso(60_000), expiresAt: iso(3_600_000) };
    const { c, deps, advance } = controller({ getDiagnosticsStatus: async () => ({ enabled: true, request }) });
    await c.refresh();
    expect(c.state).toMatchObject({ dialog: 'diagnostics', phase: 'collecting', request: { id: 'r2' } });
    await c.refresh();
    expect(deps.uploadDiagnostics).not.toHaveBeenCalled();
    advance(61_000);
    await c.refresh();
    expect(deps.uploadDiagnostics).toHaveBeenCalledWith('requested', '', 'r2');
    expect(c.state).toMatchObject({ phase: 'success', result: { code: 'ZX-4411' } });
  });

  it('agreeing to a pending request with verbose logging waits collecting', async () => {
    const accepted = { id: 'r1', status: 'accepted', verboseUntil: iso(120_000), expiresAt: iso(3_600_000) };
    const { c, deps } = controller({
      getDiagnosticsStatus: async () => ({ enabled: true, request: pending() }),
      respondDiagnosticsRequest: vi.fn(async () => ({ enabled: true, request: accepted })),
    });
    await c.refresh();
    await c.confirm();
    expect(deps.respondDiagnosticsRequest).toHaveBeenCalledWith('r1', true);
    expect(c.state).toMatchObject({ phase: 'collecting', request: { status: 'accepted' } });
    await c.confirm(); // "upload now"
    expect(deps.uploadDiagnostics).toHaveBeenCalledWith('requested', '', 'r1');
    expect(c.state.phase).toBe('success');
  });

  it('a request that disappears while shown closes the flow', async () => {
    let status: object = { enabled: true, request: pending() };
    const { c } = controller({ getDiagnosticsStatus: async () => status });
    await c.refresh();
    status = { enabled: true, request: pending('r9') };
    await c.refresh();
    expect(c.state).toMatchObject({ dialog: 'diagnostics', request: { id: 'r9' } });
    status = { enabled: true };
    await c.refresh();
    expect(c.state).toMatchObject({ dialog: 'none', phase: 'idle', request: undefined });
  });

  it('a failed decline is retried as a decline', async () => {
    let fail = true;
    const respond = vi.fn(async () => { if (fail) throw backendError({ kind: 'server_error', status: 500 }); return {}; });
    const { c } = controller({ getDiagnosticsStatus: async () => ({ enabled: true, request: pending() }), respondDiagnosticsRequest: respond });
    await c.refresh();
    await c.decline();
    expect(c.state).toMatchObject({ phase: 'error', errorKey: 'diagnostics.failed' });
    fail = false;
    await c.retry();
    expect(respond.mock.calls).toEqual([['r1', false], ['r1', false]]);
    expect(c.state).toMatchObject({ dialog: 'none', phase: 'idle' });
  });

  it('status 501 on a refresh hides diagnostics until the scope changes', async () => {
    let fail = true;
    const { c } = controller({ getDiagnosticsStatus: vi.fn(async () => { if (fail) throw backendError({ kind: 'not_implemented', status: 501 }); return { enabled: true }; }) });
    await c.refresh();
    expect(c.state.enabled).toBe(false);
    fail = false;
    await c.refresh();
    expect(c.state.enabled).toBe(false);
    c.open('user');
    expect(c.state.dialog).toBe('none');
    c.setScope('u2:1');
    await c.refresh();
    expect(c.state.enabled).toBe(true);
  });

  it('drops answers that arrive after the scope moved, and joins a running refresh', async () => {
    let release!: (v: unknown) => void;
    const get = vi.fn(() => new Promise((r) => { release = r; }));
    const { c } = controller({ getDiagnosticsStatus: get });
    const a = c.refresh();
    const b = c.refresh();
    expect(get).toHaveBeenCalledTimes(1);
    c.setScope('u2:1');
    release({ enabled: true, request: pending() });
    await Promise.all([a, b]);
    expect(c.state).toMatchObject({ enabled: false, dialog: 'none' });
  });

  it('does nothing without a scope', async () => {
    const { c, deps } = controller();
    c.setScope('');
    await c.refresh();
    expect(deps.getDiagnosticsStatus).not.toHaveBeenCalled();
  });
});

describe('diagnostics controller: uploads', () => {
  it('the user flow: consent, upload, success', async () => {
    const { c, deps } = controller();
    await c.refresh();
    c.open('error_page');
    expect(c.state).toMatchObject({ dialog: 'diagnostics', phase: 'consent', trigger: 'error_page', request: undefined });
    await c.confirm();
    expect(deps.uploadDiagnostics).toHaveBeenCalledWith('error_page', '', '');
    expect(c.state).toMatchObject({ phase: 'success', result: { code: 'ZX-4411' } });
  });

  it('open is refused while diagnostics are off', async () => {
    const { c } = controller({ getDiagnosticsStatus: async () => ({ enabled: false }) });
    await c.refresh();
    c.open('user');
    expect(c.state.dialog).toBe('none');
  });

  it.each([
    [{ status: 413 }, 'diagnostics.tooLarge'],
    [{ status: 429, code: 'DIAGNOSTICS_RATE_LIMITED' }, 'diagnostics.dailyLimit'],
    [{ status: 429 }, 'diagnostics.rateLimited'],
    [{ status: 503 }, 'diagnostics.unavailable'],
    [{ status: 401 }, 'diagnostics.loginRequired'],
    [{ kind: 'session_invalid' }, 'diagnostics.loginRequired'],
    [{ kind: 'login_required' }, 'diagnostics.loginRequired'],
    [{ status: 500 }, 'diagnostics.failed'],
  ])('an upload failing with %o reads %s, and retries', async (record, key) => {
    let fail = true;
    const { c, deps } = controller({ uploadDiagnostics: vi.fn(async () => { if (fail) throw backendError({ kind: 'server_error', ...record }); return { code: 'C1' }; }) });
    await c.refresh();
    c.open('user');
    await c.confirm();
    expect(c.state).toMatchObject({ phase: 'error', errorKey: key });
    fail = false;
    await c.retry();
    expect(deps.uploadDiagnostics).toHaveBeenCalledTimes(2);
    expect(c.state).toMatchObject({ phase: 'success', result: { code: 'C1' } });
  });

  it.each([[{ status: 501 }], [{ code: 'DIAGNOSTICS_DISABLED', status: 403 }]])('an upload failing with %o disables diagnostics', async (record) => {
    const { c } = controller({ uploadDiagnostics: async () => { throw backendError({ kind: 'server_error', ...record }); } });
    await c.refresh();
    c.open('user');
    await c.confirm();
    expect(c.state).toMatchObject({ phase: 'error', enabled: false });
  });

  it.each([404, 409])('a request answered %s while uploading closes the flow', async (status) => {
    const { c } = controller({
      getDiagnosticsStatus: async () => ({ enabled: true, request: pending() }),
      respondDiagnosticsRequest: async () => { throw backendError({ kind: 'server_error', status }); },
    });
    await c.refresh();
    await c.confirm();
    expect(c.state).toMatchObject({ dialog: 'none', phase: 'idle' });
  });

  it('the dialog cannot close while uploading', async () => {
    let release!: (v: unknown) => void;
    const { c } = controller({ uploadDiagnostics: () => new Promise((r) => { release = r; }) });
    await c.refresh();
    c.open('user');
    const run = c.confirm();
    c.close();
    expect(c.state).toMatchObject({ dialog: 'diagnostics', phase: 'uploading' });
    release({ code: 'C' });
    await run;
    c.close();
    expect(c.state.dialog).toBe('none');
  });
});

describe('feedback', () => {
  const draft = { type: 'bug', subject: 'Slow', message: 'It is slow', attachDiagnostics: true };

  it.each([
    ['a subject of 300 characters is sent with its first 255', { ...draft, subject: 'x'.repeat(300) }, true, { input: { ...draft, subject: 'x'.repeat(255) } }],
    ['subjects are cut by code points', { ...draft, subject: '😀'.repeat(256) }, true, { input: { ...draft, subject: '😀'.repeat(255) } }],
    ['subject and message are trimmed', { ...draft, subject: '  Slow ', message: '\n It is slow \n' }, true, { input: draft }],
    ['an empty subject is required', { ...draft, subject: '   ' }, true, { errorKey: 'feedback.required' }],
    ['an empty message is required', { ...draft, message: '' }, true, { errorKey: 'feedback.required' }],
    ['an empty type is required', { ...draft, type: '' }, true, { errorKey: 'feedback.required' }],
    ['the type is cut to 30', { ...draft, type: 't'.repeat(40) }, true, { input: { ...draft, type: 't'.repeat(30) } }],
    ['logs attach only while diagnostics are enabled', draft, false, { input: { ...draft, attachDiagnostics: false } }],
    ['more than 60 KiB of JSON is refused', { ...draft, message: 'é'.repeat(31_000) }, true, { errorKey: 'feedback.tooLarge' }],
    ['just under 60 KiB of JSON passes', { ...draft, message: 'a'.repeat(61_300) }, true, { input: { ...draft, message: 'a'.repeat(61_300) } }],
  ])('%s', (_n, d, enabled, want) => expect(prepareFeedback(d, enabled)).toEqual(want));

  it('sends the draft, keeps the identifier and retries a failed attachment with it', async () => {
    const submit = vi.fn(async () => ({ feedbackId: 'fb7', attachmentError: { kind: 'server_error', status: 503, message: 'busy' } }));
    const { c, deps } = controller({ submitFeedback: submit });
    await c.refresh();
    c.openFeedback();
    expect(c.state).toMatchObject({ dialog: 'feedback', phase: 'consent', trigger: 'feedback' });
    expect(await c.submitFeedback({ ...draft, subject: 's'.repeat(300) })).toBe(true);
    expect(submit).toHaveBeenCalledWith({ ...draft, subject: 's'.repeat(255) });
    expect(c.state).toMatchObject({ feedbackId: 'fb7', phase: 'error', errorKey: 'diagnostics.unavailable' });
    expect(await c.submitFeedback(draft)).toBe(false);
    await c.retry();
    expect(deps.uploadDiagnostics).toHaveBeenCalledWith('feedback', 'fb7', '');
    expect(c.state.phase).toBe('success');
  });

  it('a too large draft is refused without a call', async () => {
    const { c, deps } = controller();
    c.openFeedback();
    expect(await c.submitFeedback({ ...draft, message: 'x'.repeat(70_000) })).toBe(false);
    expect(deps.submitFeedback).not.toHaveBeenCalled();
    expect(c.state).toMatchObject({ phase: 'error', errorKey: 'feedback.tooLarge' });
  });

  it('status 413 before an identifier reads as feedback too large; a retry without identifier does nothing', async () => {
    const { c, deps } = controller({ submitFeedback: async () => { throw backendError({ kind: 'server_error', status: 413 }); } });
    await c.refresh();
    c.openFeedback();
    await c.submitFeedback(draft);
    expect(c.state).toMatchObject({ phase: 'error', errorKey: 'feedback.tooLarge' });
    await c.retry();
    expect(deps.uploadDiagnostics).not.toHaveBeenCalled();
  });
});

describe('error reading', () => {
  it.each([
    [backendError({ kind: 'server_error', status: 429, code: 'DIAGNOSTICS_RATE_LIMITED' }), { status: 429, code: 'DIAGNOSTICS_RATE_LIMITED', kind: 'server_error' }],
    [new Error('upload failed: {"status":413,"code":"TOO_BIG","kind":"payload"}'), { status: 413, code: 'TOO_BIG', kind: 'payload' }],
    [new Error('upload failed: {not json'), { status: 0, code: '', kind: 'unknown' }],
  ])('%s', (e, want) => expect(readError(e)).toMatchObject(want));
  it('feedback before an identifier: 413 reads as feedback too large', () => {
    expect(failureKey({ status: 413, code: '', kind: '' }, true)).toBe('feedback.tooLarge');
    expect(failureKey({ status: 413, code: '', kind: '' })).toBe('diagnostics.tooLarge');
  });
});
