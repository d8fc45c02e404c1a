// The page's error value and the decoder that finds the backend's error record
// inside the shell's call-error wrappers.

export const PRESENTABLE_CODES = ['N1', 'N2', 'N3', 'N4', 'T1', 'S2', 'V2', 'A1'] as const;
export type NetworkCode = (typeof PRESENTABLE_CODES)[number];

export function isPresentableCode(v: unknown): v is NetworkCode {
  return typeof v === 'string' && (PRESENTABLE_CODES as readonly string[]).includes(v);
}

type Rec = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const bool = (v: unknown): boolean => v === true;

export class AppError extends Error {
  readonly kind: string;
  readonly status: number;
  readonly code: string;
  readonly errorText: string;
  readonly retryAfter: number;
  readonly deviceLimit: number;
  readonly activeCount: number;
  readonly reason: string;
  readonly upgradePrompt: boolean;
  readonly nodeId: string;
  readonly triedNodes: number;
  readonly retryable: boolean;
  readonly detail: string;
  readonly otherVpn: boolean;
  readonly authRequired: boolean;
  readonly networkCode: NetworkCode | undefined;

  constructor(record: Rec, rawText = '') {
    const kind = str(record.kind) || 'unknown';
    super(str(record.message) || rawText || kind || 'error');
    this.name = 'AppError';
    this.kind = kind;
    this.status = num(record.status);
    this.code = str(record.code);
    this.errorText = str(record.error);
    this.retryAfter = num(record.retryAfter);
    this.deviceLimit = num(record.deviceLimit);
    this.activeCount = num(record.activeCount);
    this.reason = str(record.reason);
    this.upgradePrompt = bool(record.upgradePrompt);
    this.nodeId = str(record.nodeId);
    this.triedNodes = num(record.triedNodes);
    this.retryable = bool(record.retryable);
    this.detail = str(record.detail);
    this.otherVpn = bool(record.otherVpn);
    this.authRequired = bool(record.authRequired);
    this.networkCode = isPresentableCode(record.networkCode) ? record.networkCode : undefined;
  }

  /** A plain record of the fields, for tests and fixtures. */
  toRecord(): Rec {
    const r: Rec = {
      kind: this.kind, message: this.message, status: this.status, code: this.code,
      errorText: this.errorText, retryAfter: this.retryAfter, reason: this.reason,
      triedNodes: this.triedNodes, otherVpn: this.otherVpn, authRequired: this.authRequired,
    };
    if (this.networkCode) r.networkCode = this.networkCode;
    return r;
  }
}

const WRAPPER_KINDS = new Set(['RuntimeError', 'TypeError', 'ReferenceError']);
const MAX_DEPTH = 3;

function isRecord(v: unknown): v is Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Finds the backend error record in a value, following wrapper records up to depth 3. */
export function decodeRecord(value: unknown, depth = 0): Rec | undefined {
  if (depth > MAX_DEPTH || value === undefined || value === null) return undefined;
  let parsed: unknown = value;
  if (typeof value === 'string') {
    const at = value.indexOf('{');
    if (at < 0) return undefined;
    try {
      parsed = JSON.parse(value.slice(at));
    } catch {
      return undefined;
    }
  }
  if (!isRecord(parsed) || typeof parsed.kind !== 'string') return undefined;
  if (WRAPPER_KINDS.has(parsed.kind)) {
    return decodeRecord(parsed.cause, depth + 1) ?? decodeRecord(parsed.message, depth + 1);
  }
  return parsed;
}

function rawText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure === undefined || failure === null) return '';
  try {
    return JSON.stringify(failure);
  } catch {
    return String(failure);
  }
}

/** Turns any failure of a call into an AppError; normalising twice changes nothing. */
export function normalizeError(failure: unknown): AppError {
  if (failure instanceof AppError) return failure;
  const raw = rawText(failure);
  let record = decodeRecord(failure instanceof Error ? failure.message : failure, 0);
  if (!record && failure instanceof Error) record = decodeRecord((failure as { cause?: unknown }).cause, 0);
  return record ? new AppError(record, raw) : new AppError({ kind: 'unknown' }, raw);
}
