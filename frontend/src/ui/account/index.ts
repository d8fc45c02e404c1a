// The account tab, its sheets and dialogs, loaded on first use.
import './account.css';

export { AccountView } from './AccountView';
export { LoginGate } from './SignIn';
export { SheetHost } from './sheets';
export { DiagnosticsDialog, ReportingConsent } from './Dialogs';
