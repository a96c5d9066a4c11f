// The page's texts in English and Italian, and their look-up. The one
// place every text of the client lives: the window's own texts (the status
// item and the menus) are generated from WINDOW_TEXTS at build time
// (cmake/catalogue.cmake), and the page's document gets its English
// defaults from I18N when it is embedded.
//
// Platform wordings: four entries per language name macOS things. Each
// comes in two platform blocks (the "@if-linux" and "@if-darwin" comment
// markers, closed by "@end"); the embedding step (cmake/embed.cmake) keeps
// only the block of the platform being built. The Linux block comes last,
// so even an unstripped file reads the Linux wordings.
//
// The build reads this file line by line: a plain entry is one line
// `'key': 'text',` in single quotes.
import { page } from './state.js';

export function str(v) {
  return v === undefined || v === null ? '' : String(v);
}

// Message catalogue: the same keys in both tables — the page's own in
// catalogue order, then those of troubleshooting. Entries that interpolate
// are functions.

export const I18N = {
  en: {
    'ring.disconnected': 'DISCONNECTED',
    'ring.connecting': 'CONNECTING…',
    'ring.connected': 'CONNECTED',
    'ring.error': 'ERROR',
    'ring.loading': '···',
    'hint.connect': 'Tap to connect',
    'hint.disconnect': 'Tap to disconnect',
    'hint.connecting': 'Connecting…',
    'hint.setup': 'Tap to set up',
    'session.tagline': 'Dedicated tunnel · OpenConnect',
    'session.authenticating': 'Authenticating…',
    'session.interrupted': 'Connection interrupted',
    'session.uptime': (time, ip) => 'Session ' + str(time) + (str(ip) ? ' · ' + str(ip) : ''),
    'node.name': 'Vesk Vantu',
    'node.unconfigured': 'Unconfigured',
    'stats.download': 'Download',
    'stats.upload': 'Upload',
    'latency.none': 'Latency —',
    'latency.value': (ms) => 'Latency ' + str(ms) + ' ms',
    'otp.title': 'One-time code',
    'otp.subtitle': 'Enter the code from your authenticator',
    'otp.connect': 'Connect',
    'otp.digit': (n, total) => 'Digit ' + str(n) + ' of ' + str(total),
    'action.cancel': 'Cancel',
    'config.title': 'Settings',
    'config.server': 'Server VPN',
    'config.username': 'User',
    'config.password': 'Password',
    /*@if-darwin*/
    'config.keyringNote': 'Stored in your macOS Keychain.',
    /*@end*/
    /*@if-linux*/
    'config.keyringNote': 'Stored in the system keyring.',
    /*@end*/
    'config.passwordKeep': 'Leave blank to keep the current password.',
    'config.advanced': 'Advanced options',
    'config.cert': 'Self-signed certificate pin',
    'config.optional': '(optional)',
    'config.save': 'Save',
    'err.serverUser': 'Server and username are required.',
    'err.password': 'Enter your AD password.',
    'err.otp': 'Enter your one-time code.',
    /*@if-darwin*/
    'err.noOpenconnect': 'openconnect was not found inside the app. Reinstall VESK Stormglider (on an Intel Mac: brew install openconnect).',
    'err.noKeyring': 'The Keychain is not available, so the password cannot be stored.',
    'note.root': 'Opening the VPN needs an administrator: macOS will ask for an administrator password at every connect.',
    /*@end*/
    /*@if-linux*/
    'err.noOpenconnect': 'openconnect was not found. Install it with the distribution’s package manager (on Debian or Ubuntu: apt install openconnect).',
    'err.noKeyring': 'The system keyring is not available, so the password cannot be stored.',
    'note.root': 'Opening the VPN needs an administrator: the system will ask for an administrator password at every connect.',
    /*@end*/
    'note.setup': 'Set the server and your credentials to connect.',
    'err.token': 'Session token missing: restart the application.',
    'err.config': (msg) => 'Could not read configuration: ' + str(msg),
    'ok.saved': 'Settings saved.',

    // Troubleshooting: the log view, trust on first use, the hints under a
    // session's error, the locked keyring.
    'log.open': 'Connection log',
    'log.details': 'Show the connection log',
    'log.title': 'Connection log',
    'log.subtitle': 'What the tunnel program reported for the last connection.',
    'log.empty': 'Nothing was reported yet.',
    'log.copy': 'Copy',
    'log.copied': 'Copied to the clipboard.',
    'log.copyFailed': 'Could not copy: select the text and copy it by hand.',
    'action.close': 'Close',
    'trust.title': 'The server’s identity could not be verified',
    'trust.text': 'Its certificate is not signed by an authority this computer knows. Trust it only if your administrator confirms that this pin belongs to your VPN server: the pin is then saved and checked at every connection.',
    'trust.host': 'Server',
    'trust.pin': 'Certificate pin',
    'trust.action': 'Trust this server and connect',
    'trouble.certUntrusted': 'The server presented a certificate that this computer cannot verify.',
    'trouble.certChanged': 'The server’s certificate has changed: it no longer matches the pin you saved. Someone may be intercepting the connection. Connect only once your administrator confirms the new certificate, then replace or clear the pin in Settings.',
    'trouble.login': 'The password or the one-time code was not accepted. Enter a fresh code from your authenticator; if it keeps failing, save your AD password again in Settings.',
    'trouble.unreachable': 'The VPN server could not be reached. Check your internet connection and the server address in Settings; the server may also be down.',
    'trouble.unknownHost': 'The server’s name could not be found. Check the server address in Settings and your internet connection.',
    'trouble.elevation': 'Administrator rights were refused or the request was cancelled. Opening the VPN needs an administrator password at every connect: try again and enter it.',
    'trouble.polkitDismissed': 'The request for administrator rights was closed before it was answered. Opening the VPN needs them: tap again and authenticate in the dialog.',
    'trouble.polkitRefused': 'You may not open the VPN from this account, or no authentication agent could ask for a password. Start your desktop’s authentication agent (log out and back in to a graphical session), or ask an administrator to add you to the netdev group.',
    /*@if-darwin*/
    'trouble.tun': 'The tunnel interface could not be created. Restart the computer and try again.',
    'err.keyringLocked': 'Your macOS Keychain is locked, so the stored password cannot be read. Unlock it in Keychain Access, then try again.',
    'config.keyringLocked': 'The Keychain is locked: unlock it to use the stored password, or leave blank to keep it.',
    /*@end*/
    /*@if-linux*/
    'trouble.tun': 'The tunnel device could not be created. Check that the tun module is loaded (modprobe tun) and that /dev/net/tun exists.',
    'err.keyringLocked': 'Your system keyring is locked, so the stored password cannot be read. Unlock it (log out and back in, or unlock the “Login” keyring in Passwords and Keys), then try again.',
    'config.keyringLocked': 'The keyring is locked: unlock it to use the stored password, or leave blank to keep it.',
    /*@end*/
    'hint.unlock': 'Unlock the keyring, then tap',
    // A connected session whose connection to the server is made again,
    // and how such a session may end.
    'ring.reconnecting': 'Reconnecting…',
    'trouble.reconnectTimeout': 'The connection to the VPN server was lost and could not be restored in time. Check your network connection, then connect again.',
    'trouble.reconnectAddress': 'The connection was restored, but the server gave this computer a different tunnel address, so the session had to end. Connect again.',
    'trouble.cookieRejected': 'The VPN server no longer knows this session (it was probably restarted). Connect again with a fresh one-time code.',
    'trouble.serverEnded': 'The VPN server ended the session. Connect again; if it keeps happening, ask your administrator.',
  },
  it: {
    'ring.disconnected': 'NON CONNESSO',
    'ring.connecting': 'CONNESSIONE…',
    'ring.connected': 'CONNESSO',
    'ring.error': 'ERRORE',
    'ring.loading': '···',
    'hint.connect': 'Tocca per connetterti',
    'hint.disconnect': 'Tocca per disconnetterti',
    'hint.connecting': 'Connessione in corso…',
    'hint.setup': 'Tocca per configurare',
    'session.tagline': 'Tunnel dedicato · OpenConnect',
    'session.authenticating': 'Autenticazione e handshake…',
    'session.interrupted': 'Connessione interrotta',
    'session.uptime': (time, ip) => 'Sessione ' + str(time) + (str(ip) ? ' · ' + str(ip) : ''),
    'node.name': 'Vesk Vantu',
    'node.unconfigured': 'Non configurato',
    'stats.download': 'Download',
    'stats.upload': 'Upload',
    'latency.none': 'Latenza —',
    'latency.value': (ms) => 'Latenza ' + str(ms) + ' ms',
    'otp.title': 'Codice OTP',
    'otp.subtitle': 'Inserisci il codice del tuo autenticatore',
    'otp.connect': 'Connetti',
    'otp.digit': (n, total) => 'Cifra ' + str(n) + ' di ' + str(total),
    'action.cancel': 'Annulla',
    'config.title': 'Impostazioni',
    'config.server': 'Server VPN',
    'config.username': 'Utente',
    'config.password': 'Password',
    /*@if-darwin*/
    'config.keyringNote': 'Salvata nel Portachiavi di macOS.',
    /*@end*/
    /*@if-linux*/
    'config.keyringNote': 'Salvata nel portachiavi di sistema.',
    /*@end*/
    'config.passwordKeep': 'Lascia vuoto per non modificarla.',
    'config.advanced': 'Opzioni avanzate',
    'config.cert': 'Pin certificato self-signed',
    'config.optional': '(facoltativo)',
    'config.save': 'Salva',
    'err.serverUser': 'Server e utente sono obbligatori.',
    'err.password': 'Inserisci la password AD.',
    'err.otp': 'Inserisci il codice OTP.',
    /*@if-darwin*/
    'err.noOpenconnect': 'openconnect non è stato trovato nell’app. Reinstalla VESK Stormglider (su un Mac Intel: brew install openconnect).',
    'err.noKeyring': 'Il Portachiavi non è disponibile: impossibile salvare la password.',
    'note.root': 'Aprire la VPN richiede un amministratore: macOS chiederà la password di un amministratore a ogni connessione.',
    /*@end*/
    /*@if-linux*/
    'err.noOpenconnect': 'openconnect non è stato trovato. Installalo con il gestore di pacchetti della distribuzione (su Debian o Ubuntu: apt install openconnect).',
    'err.noKeyring': 'Il portachiavi di sistema non è disponibile: impossibile salvare la password.',
    'note.root': 'Aprire la VPN richiede un amministratore: il sistema chiederà la password di un amministratore a ogni connessione.',
    /*@end*/
    'note.setup': 'Imposta il server e le credenziali per connetterti.',
    'err.token': 'Token di sessione mancante: riavvia l’applicazione.',
    'err.config': (msg) => 'Impossibile leggere la configurazione: ' + str(msg),
    'ok.saved': 'Impostazioni salvate.',

    'log.open': 'Registro della connessione',
    'log.details': 'Mostra il registro della connessione',
    'log.title': 'Registro della connessione',
    'log.subtitle': 'Cosa ha riportato il programma del tunnel per l’ultima connessione.',
    'log.empty': 'Ancora nessun messaggio.',
    'log.copy': 'Copia',
    'log.copied': 'Copiato negli appunti.',
    'log.copyFailed': 'Copia non riuscita: seleziona il testo e copialo a mano.',
    'action.close': 'Chiudi',
    'trust.title': 'Non è stato possibile verificare l’identità del server',
    'trust.text': 'Il suo certificato non è firmato da un’autorità nota a questo computer. Consideralo attendibile solo se l’amministratore conferma che questo pin appartiene al tuo server VPN: il pin verrà salvato e controllato a ogni connessione.',
    'trust.host': 'Server',
    'trust.pin': 'Pin del certificato',
    'trust.action': 'Considera attendibile e connetti',
    'trouble.certUntrusted': 'Il server ha presentato un certificato che questo computer non può verificare.',
    'trouble.certChanged': 'Il certificato del server è cambiato: non corrisponde più al pin salvato. Qualcuno potrebbe intercettare la connessione. Connettiti solo dopo che l’amministratore ha confermato il nuovo certificato, poi sostituisci o cancella il pin nelle Impostazioni.',
    'trouble.login': 'La password o il codice OTP non sono stati accettati. Inserisci un codice nuovo dell’autenticatore; se continua a fallire, salva di nuovo la password AD nelle Impostazioni.',
    'trouble.unreachable': 'Il server VPN non è raggiungibile. Controlla la connessione a internet e l’indirizzo del server nelle Impostazioni; il server potrebbe anche essere spento.',
    'trouble.unknownHost': 'Il nome del server non è stato trovato. Controlla l’indirizzo del server nelle Impostazioni e la connessione a internet.',
    'trouble.elevation': 'I diritti di amministratore sono stati negati o la richiesta è stata annullata. Aprire la VPN richiede la password di un amministratore a ogni connessione: riprova e inseriscila.',
    'trouble.polkitDismissed': 'La richiesta dei diritti di amministratore è stata chiusa senza risposta. Aprire la VPN li richiede: tocca di nuovo e autenticati nella finestra.',
    'trouble.polkitRefused': 'Da questo account non puoi aprire la VPN, oppure nessun agente di autenticazione ha potuto chiedere una password. Avvia l’agente di autenticazione del desktop (esci e rientra in una sessione grafica), oppure chiedi a un amministratore di aggiungerti al gruppo netdev.',
    /*@if-darwin*/
    'trouble.tun': 'Non è stato possibile creare l’interfaccia del tunnel. Riavvia il computer e riprova.',
    'err.keyringLocked': 'Il Portachiavi di macOS è bloccato: la password salvata non può essere letta. Sbloccalo in Accesso Portachiavi, poi riprova.',
    'config.keyringLocked': 'Il Portachiavi è bloccato: sbloccalo per usare la password salvata, oppure lascia vuoto per mantenerla.',
    /*@end*/
    /*@if-linux*/
    'trouble.tun': 'Non è stato possibile creare il dispositivo del tunnel. Controlla che il modulo tun sia caricato (modprobe tun) e che /dev/net/tun esista.',
    'err.keyringLocked': 'Il portachiavi di sistema è bloccato: la password salvata non può essere letta. Sbloccalo (esci e rientra nella sessione, oppure sblocca il portachiavi “Login” in Password e chiavi), poi riprova.',
    'config.keyringLocked': 'Il portachiavi è bloccato: sbloccalo per usare la password salvata, oppure lascia vuoto per mantenerla.',
    /*@end*/
    'hint.unlock': 'Sblocca il portachiavi, poi tocca',
    'ring.reconnecting': 'Riconnessione…',
    'trouble.reconnectTimeout': 'La connessione al server VPN si è interrotta e non è stato possibile ripristinarla in tempo. Controlla la connessione di rete, poi connettiti di nuovo.',
    'trouble.reconnectAddress': 'La connessione è stata ripristinata, ma il server ha assegnato a questo computer un indirizzo del tunnel diverso, quindi la sessione è terminata. Connettiti di nuovo.',
    'trouble.cookieRejected': 'Il server VPN non riconosce più questa sessione (probabilmente è stato riavviato). Connettiti di nuovo con un nuovo codice OTP.',
    'trouble.serverEnded': 'Il server VPN ha terminato la sessione. Connettiti di nuovo; se succede ancora, rivolgiti all’amministratore.',
  },
};

// The window's own texts, which the page never shows: the status item's
// (tray.*) and the window's menus' (menu.*). The build compiles them into
// the window module. "menu.quit" is followed by the window's title,
// "tray.connectedBody" by the tunnel's address.
export const WINDOW_TEXTS = {
  en: {
    'tray.disconnected': 'Disconnected',
    'tray.connecting': 'Connecting…',
    'tray.connected': 'Connected',
    'tray.error': 'Error',
    'tray.connect': 'Connect…',
    'tray.disconnect': 'Disconnect',
    'tray.show': 'Show window',
    'tray.keepRunning': 'Keep running in the tray',
    'tray.quit': 'Quit',
    'tray.connectedSummary': 'VPN connected',
    'tray.connectedBody': 'Tunnel address ',
    'tray.endedSummary': 'VPN session ended',
    'tray.reconnecting': 'Reconnecting…',
    'tray.lostSummary': 'Connection lost — reconnecting',
    'menu.quit': 'Quit ',
    'menu.edit': 'Edit',
    'menu.undo': 'Undo',
    'menu.redo': 'Redo',
    'menu.cut': 'Cut',
    'menu.copy': 'Copy',
    'menu.paste': 'Paste',
    'menu.selectAll': 'Select All',
    'menu.view': 'View',
    'menu.zoomIn': 'Zoom In',
    'menu.zoomOut': 'Zoom Out',
    'menu.actualSize': 'Actual Size',
    'menu.window': 'Window',
    'menu.minimize': 'Minimize',
    'menu.close': 'Close',
    'menu.menu': 'Menu',
  },
  it: {
    'tray.disconnected': 'Non connesso',
    'tray.connecting': 'Connessione…',
    'tray.connected': 'Connesso',
    'tray.error': 'Errore',
    'tray.connect': 'Connetti…',
    'tray.disconnect': 'Disconnetti',
    'tray.show': 'Mostra finestra',
    'tray.keepRunning': 'Resta attivo nell\'area di notifica',
    'tray.quit': 'Esci',
    'tray.connectedSummary': 'VPN connessa',
    'tray.connectedBody': 'Indirizzo del tunnel ',
    'tray.endedSummary': 'Sessione VPN terminata',
    'tray.reconnecting': 'Riconnessione…',
    'tray.lostSummary': 'Connessione persa — riconnessione in corso',
    'menu.quit': 'Esci da ',
    'menu.edit': 'Modifica',
    'menu.undo': 'Annulla',
    'menu.redo': 'Ripeti',
    'menu.cut': 'Taglia',
    'menu.copy': 'Copia',
    'menu.paste': 'Incolla',
    'menu.selectAll': 'Seleziona tutto',
    'menu.view': 'Vista',
    'menu.zoomIn': 'Ingrandisci',
    'menu.zoomOut': 'Riduci',
    'menu.actualSize': 'Dimensioni reali',
    'menu.window': 'Finestra',
    'menu.minimize': 'Riduci a icona',
    'menu.close': 'Chiudi',
    'menu.menu': 'Menu',
  },
};

// ---------------------------------------------------------------------------
// Message look-up. A key missing from the current language's table yields
// the key itself; the other language is never consulted.

export function entry(key) {
  const table = I18N[page.lang];
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function t(key) {
  const e = entry(key);
  if (e === undefined) return key;
  return typeof e === 'function' ? e() : e;
}

export function tf(key, ...args) {
  const e = entry(key);
  if (e === undefined) return key;
  return typeof e === 'function' ? e(...args) : e;
}
