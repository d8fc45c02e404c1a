import { useEffect, useState } from 'preact/hooks';
import type { Backend } from '../lib/backend';
import { quitIsRTL, readQuitPayload, type QuitPayload } from '../lib/quit';
import { useFocusTrap } from './context';

/** The shell's quit question; mounted beside the frame and living on its own. */
export function QuitPrompt({ backend }: { backend: Backend }) {
  const [payload, setPayload] = useState<QuitPayload | undefined>();
  useEffect(() => backend.on('app:quit-confirm', (d) => setPayload(readQuitPayload(d))), [backend]);
  const answer = (choice: 'keep' | 'disconnect' | 'cancel') => {
    setPayload(undefined);
    backend.emit('app:quit-choice', choice);
  };
  const ref = useFocusTrap(!!payload, () => answer('cancel'));
  if (!payload) return null;
  const rtl = quitIsRTL(payload.language);
  return (
    <div class="overlay quitOverlay" role="presentation">
      <div class="dialog quitPrompt" role="alertdialog" aria-modal="true" aria-labelledby="quitTitle" aria-describedby="quitMessage"
        dir={rtl ? 'rtl' : 'ltr'} lang={payload.language || 'en'} ref={ref}>
        <h2 id="quitTitle">Zelmar VPN</h2>
        <p id="quitMessage">{payload.message}</p>
        <div class="quitActions">
          <button class="primary" data-choice="keep" data-autofocus onClick={() => answer('keep')}>{payload.keep}</button>
          <button class="secondary danger" data-choice="disconnect" onClick={() => answer('disconnect')}>{payload.disconnect}</button>
          <button class="secondary" data-choice="cancel" onClick={() => answer('cancel')}>{payload.cancel}</button>
        </div>
      </div>
    </div>
  );
}
