// The diagnostics and feedback controller: support requests, consent, upload,
// feedback with logs attached, and the limits of a feedback draft.
import { normalizeError } from './apperror';
import { Store } from './store';
import type { FrameController } from './frame';
import type { DiagnosticsStatusOutput, DiagnosticsUploadOutput, FeedbackOutput, SessionOutput, SessionStateOutput } from '../generated/records';

export type Dialog = 'none' | 'diagnostics' | 'feedback';
export type Phase = 'idle' | 'consent' | 'collecting' | 'uploading' | 'success' | 'error';
export type Trigger = 'user' | 'requested' | 'error_page' | 'feedback';

export interface DiagnosticsRequest { id: string; status: string; verboseUntil?: string; expiresAt?: string }

export interface DiagnosticsState {
  enabled: boolean;
  dialog: Dialog;
  phase: Phase;
  trigger: Trigger;
  feedbackId: string;
  request: DiagnosticsRequest | undefined;
  result: { code?: string; expiresAt?: string } | undefined;
  errorKey: string;
}

export interface DiagnosticsDeps {
  getDiagnosticsStatus(): Promise<DiagnosticsStatusOutput>;
  respondDiagnosticsRequest(id: string, accept: boolean): Promise<DiagnosticsStatusOutput>;
  uploadDiagnostics(trigger: string, feedbackId: string, requestId: string): Promise<DiagnosticsUploadOutput>;
  submitFeedback(draft: FeedbackInput): Promise<FeedbackOutput>;
  now(): number; // epoch milliseconds
}

export interface FeedbackDraft { type: string; subject: string; message: string; attachDiagnostics: boolean }
export type FeedbackInput = FeedbackDraft;

export const FEEDBACK_SUBJECT_MAX = 255;
export const FEEDBACK_TYPE_MAX = 30;
export const FEEDBACK_MESSAGE_MAX = 12_000;
export const FEEDBACK_JSON_MAX = 61_440;

const cut = (s: string, n: number) => [...s].slice(0, n).join('');

/** The draft as sent, or the key of the reason it is refused without a call. */
export function prepareFeedback(draft: FeedbackDraft, diagnosticsEnabled: boolean): { input: FeedbackInput } | { errorKey: string } {
  const subject = cut(String(draft.subject ?? '').trim(), FEEDBACK_SUBJECT_MAX);
  const message = String(draft.message ?? '').trim();
  const type = cut(String(draft.type ?? ''), FEEDBACK_TYPE_MAX);
  if (!subject || !message || !type) return { errorKey: 'feedback.required' };
  const input: FeedbackInput = { type, subject, message, attachDiagnostics: !!draft.attachDiagnostics && diagnosticsEnabled };
  if (new TextEncoder().encode(JSON.stringify(input)).length > FEEDBACK_JSON_MAX) return { errorKey: 'feedback.tooLarge' };
  return { input };
}

export interface ReadError { status: number; code: string; kind: string }

/** The status, code and kind of a failure: from its decoded record, else from the JSON object that starts at the first "{" of its text. */
export function readError(failure: unknown): ReadError {
  const e = normalizeError(failure);
  if (e.status || e.kind !== 'unknown') return { status: e.status, code: e.code, kind: e.kind };
  const text = e.message;
  const at = text.indexOf('{');
  if (at >= 0) {
    try {
      const v = JSON.parse(text.slice(at));
      if (v && typeof v === 'object') return { status: Number(v.status) || 0, code: typeof v.code === 'string' ? v.code : e.code, kind: typeof v.kind === 'string' ? v.kind : e.kind };
    } catch { /* no record inside */ }
  }
  return { status: 0, code: e.code, kind: e.kind };
}

/** The error key of an upload or feedback failure. */
export function failureKey(err: ReadError, feedbackBeforeId = false): string {
  if (err.status === 413) return feedbackBeforeId ? 'feedback.tooLarge' : 'diagnostics.tooLarge';
  if (err.code === 'DIAGNOSTICS_RATE_LIMITED') return 'diagnostics.dailyLimit';
  if (err.status === 429) return 'diagnostics.rateLimited';
  if (err.status === 503) return 'diagnostics.unavailable';
  if (err.status === 401 || err.kind === 'session_invalid' || err.kind === 'login_required') return 'diagnostics.loginRequired';
  return 'diagnostics.failed';
}

const EMPTY: DiagnosticsState = {
  enabled: false, dialog: 'none', phase: 'idle', trigger: 'user', feedbackId: '', request: undefined, result: undefined, errorKey: '',
};

const gone = (err: ReadError) => err.status === 404 || err.status === 409;

export class DiagnosticsController {
  readonly store = new Store<DiagnosticsState>({ ...EMPTY });
  private scope = '';
  private revision = 0;
  private disabled = false;
  private seen = new Set<string>();
  private running: Promise<void> | undefined;
  private retryDeclines = false;

  constructor(private readonly deps: DiagnosticsDeps) {}

  get state() { return this.store.get(); }
  subscribe(fn: (s: DiagnosticsState) => void) { return this.store.subscribe(fn); }
  get currentScope() { return this.scope; }

  private set(patch: Partial<DiagnosticsState>) { this.store.set(patch); }
  private closeIdle() { this.set({ dialog: 'none', phase: 'idle', request: undefined, errorKey: '' }); }
  private disable() { this.disabled = true; this.set({ enabled: false }); }

  private live(r: DiagnosticsRequest | undefined): boolean {
    if (!r?.id) return false;
    const exp = r.expiresAt ? new Date(r.expiresAt).getTime() : NaN;
    return Number.isFinite(exp) && exp > this.deps.now() && (r.status === 'pending' || r.status === 'accepted');
  }
  private future(time: string | undefined) {
    const v = time ? new Date(time).getTime() : NaN;
    return Number.isFinite(v) && v > this.deps.now();
  }

  setScope(scope: string) {
    if (scope === this.scope) return;
    this.scope = scope;
    this.revision++;
    this.disabled = false;
    this.seen = new Set();
    this.retryDeclines = false;
    this.running = undefined;
    this.store.set({ ...EMPTY });
  }

  refresh(): Promise<void> {
    if (!this.scope) return Promise.resolve();
    if (this.running) return this.running;
    const rev = this.revision;
    const run = this.refreshRound(rev).finally(() => { if (this.running === run) this.running = undefined; });
    this.running = run;
    return run;
  }

  private async refreshRound(rev: number) {
    let status: DiagnosticsStatusOutput | undefined;
    try {
      status = await this.deps.getDiagnosticsStatus();
    } catch (e) {
      if (rev !== this.revision) return;
      if (readError(e).status === 501) {
        this.disable();
        if (this.state.dialog === 'diagnostics' && this.state.phase !== 'uploading') this.closeIdle();
      }
      return;
    }
    if (rev !== this.revision) return;
    const s = this.state;
    if (!status?.enabled || this.disabled) {
      const patch: Partial<DiagnosticsState> = { enabled: false };
      if (s.dialog === 'diagnostics') patch.dialog = 'none';
      if (s.trigger === 'requested') { patch.phase = 'idle'; patch.request = undefined; }
      this.set(patch);
      return;
    }
    this.set({ enabled: true });
    const request: DiagnosticsRequest | undefined = status.request && typeof status.request === 'object' ? status.request : undefined;
    const live = this.live(request);
    if (s.trigger === 'requested' && (s.phase === 'consent' || s.phase === 'collecting') && (!live || request?.id !== s.request?.id)) {
      this.closeIdle();
    }
    if (!live || !request) return;
    const now = this.state;
    if (now.phase === 'collecting' && now.request?.id === request.id) {
      if (!this.future(request.verboseUntil ?? now.request?.verboseUntil)) {
        this.set({ dialog: 'diagnostics', request });
        await this.confirm();
      }
      return;
    }
    if (now.dialog === 'none' && !this.seen.has(request.id)) {
      this.seen.add(request.id);
      this.retryDeclines = false;
      this.set({
        dialog: 'diagnostics', trigger: 'requested', request, feedbackId: '', result: undefined, errorKey: '',
        phase: request.status === 'accepted' && request.verboseUntil ? 'collecting' : 'consent',
      });
    }
  }

  open(trigger: Trigger) {
    const s = this.state;
    if (!s.enabled || s.phase === 'uploading') return;
    if (s.phase === 'collecting' && s.request) this.seen.delete(s.request.id);
    this.retryDeclines = false;
    this.set({ dialog: 'diagnostics', phase: 'consent', trigger, request: undefined, feedbackId: '', result: undefined, errorKey: '' });
  }

  openFeedback() {
    if (this.state.phase === 'uploading') return;
    this.retryDeclines = false;
    this.set({ dialog: 'feedback', phase: 'consent', trigger: 'feedback', request: undefined, feedbackId: '', result: undefined, errorKey: '' });
  }

  close() {
    const s = this.state;
    if (s.phase === 'uploading') return;
    if (s.request?.status === 'pending') { void this.decline(); return; }
    if (s.phase === 'collecting' && s.request) this.set({ dialog: 'none' });
    else this.closeIdle();
  }

  async confirm(): Promise<void> {
    const s = this.state;
    if (s.dialog === 'none' || (s.phase !== 'consent' && s.phase !== 'collecting')) return;
    const rev = this.revision;
    this.set({ phase: 'uploading', errorKey: '' });
    let request = s.request;
    try {
      if (request?.status === 'pending') {
        const answer = await this.deps.respondDiagnosticsRequest(request.id, true);
        if (rev !== this.revision) return;
        if (!answer?.enabled) { this.disable(); this.closeIdle(); return; }
        if (!answer.request) { this.closeIdle(); return; }
        request = answer.request as DiagnosticsRequest;
        this.set({ request });
        if (this.future(request.verboseUntil)) { this.set({ phase: 'collecting' }); return; }
      }
      await this.upload(rev, request);
    } catch (e) {
      if (rev === this.revision) this.failure(readError(e));
    }
  }

  private async upload(rev: number, request: DiagnosticsRequest | undefined) {
    const s = this.state;
    this.set({ phase: 'uploading', errorKey: '' });
    const result = await this.deps.uploadDiagnostics(s.trigger, s.feedbackId, request?.id ?? '');
    if (rev !== this.revision) return;
    this.set({ phase: 'success', result: result ?? {} });
  }

  private failure(err: ReadError, feedbackBeforeId = false) {
    if (this.state.request && gone(err)) { this.closeIdle(); return; }
    this.set({ phase: 'error', errorKey: failureKey(err, feedbackBeforeId) });
    if (err.status === 501 || err.code === 'DIAGNOSTICS_DISABLED') this.disable();
  }

  async retry(): Promise<void> {
    const s = this.state;
    if (s.phase !== 'error' || !s.enabled) return;
    if (this.retryDeclines) { await this.decline(); return; }
    if (s.trigger === 'feedback' && !s.feedbackId) return;
    if (s.request?.status === 'pending') {
      this.set({ phase: 'consent' });
      await this.confirm();
      return;
    }
    const rev = this.revision;
    try { await this.upload(rev, s.request); } catch (e) { if (rev === this.revision) this.failure(readError(e)); }
  }

  async decline(): Promise<void> {
    const s = this.state;
    if (!s.request || s.phase === 'uploading') return;
    const rev = this.revision;
    this.retryDeclines = true;
    this.set({ phase: 'uploading', errorKey: '' });
    try {
      await this.deps.respondDiagnosticsRequest(s.request.id, false);
      if (rev !== this.revision) return;
      this.retryDeclines = false;
      this.closeIdle();
    } catch (e) {
      if (rev !== this.revision) return;
      const err = readError(e);
      if (gone(err)) { this.retryDeclines = false; this.closeIdle(); return; }
      this.failure(err);
    }
  }

  /** Sends a feedback draft; answers whether it was sent (the dialog then resets its draft). */
  async submitFeedback(draft: FeedbackDraft): Promise<boolean> {
    const s = this.state;
    if (s.dialog !== 'feedback' || s.phase === 'uploading' || s.feedbackId) return false;
    const prepared = prepareFeedback(draft, s.enabled);
    if ('errorKey' in prepared) { this.set({ phase: 'error', errorKey: prepared.errorKey }); return false; }
    const rev = this.revision;
    this.set({ phase: 'uploading', errorKey: '' });
    try {
      const answer = await this.deps.submitFeedback(prepared.input);
      if (rev !== this.revision) return false;
      this.set({ feedbackId: String(answer?.feedbackId ?? ''), result: answer?.diagnostics ?? undefined, phase: 'success' });
      if (answer?.attachmentError) this.failure(readError(answer.attachmentError));
      return true;
    } catch (e) {
      if (rev === this.revision) this.failure(readError(e), !this.state.feedbackId);
      return false;
    }
  }
}

/** The diagnostics scope: the user (else device) identifier, a colon and the session generation (0 when unknown); empty without an identity. */
export function diagnosticsScope(session: SessionOutput | undefined, sessionState: Pick<SessionStateOutput, 'generation'> | undefined): string {
  const id = session?.userId || session?.deviceId || '';
  return id ? `${id}:${Number(sessionState?.generation) || 0}` : '';
}

/** A controller that follows the frame: its scope changes with the identity and the session generation, and while an identity
 * exists it refreshes at once, every 30 seconds, on window focus and whenever the diagnostics-upload flag changes. */
export type FollowingController = DiagnosticsController & { focused(): void; unfollow(): void };

export function followFrame(frame: FrameController): FollowingController {
  const b = frame.backend;
  const c = new DiagnosticsController({
    getDiagnosticsStatus: () => b.getDiagnosticsStatus(),
    respondDiagnosticsRequest: (id, accept) => b.respondDiagnosticsRequest(id, accept),
    uploadDiagnostics: (trigger, feedbackId, requestId) => b.uploadDiagnostics(trigger, feedbackId, requestId),
    submitFeedback: (draft) => b.submitFeedback(draft),
    now: () => Date.now(),
  }) as FollowingController;
  let key: string | undefined;
  let timer: unknown;
  const plan = () => {
    const s = frame.state;
    const scope = diagnosticsScope(s.session, s.sessionState);
    const next = `${scope}|${s.flags.diagnosticsUploadEnabled}`;
    if (next === key) return;
    key = next;
    c.setScope(scope);
    if (timer !== undefined) frame.clock.clearTimeout(timer);
    timer = undefined;
    if (!scope) return;
    const round = () => {
      void c.refresh();
      timer = frame.clock.setTimeout(round, 30_000);
    };
    round();
  };
  c.focused = () => { if (c.currentScope) void c.refresh(); };
  const unsubscribe = frame.store.subscribe(plan);
  c.unfollow = () => {
    unsubscribe();
    if (timer !== undefined) frame.clock.clearTimeout(timer);
    timer = undefined;
  };
  plan();
  return c;
}
