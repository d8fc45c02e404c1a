// Turkish texts laid over the English table.
import type { Group } from './table';

export const tr: Record<string, Group> = {
  common: {
    back: 'Geri', cancel: 'İptal', copied: 'Kopyalandı', copy: 'Kopyala', current: 'Geçerli', delete: 'Sil', loading: 'Yükleniyor…', ok: 'Tamam',
    openLink: 'Bağlantıyı aç', retry: 'Yeniden dene', save: 'Kaydet', saving: 'Kaydediliyor…', viewHelp: 'Yardımı görüntüle',
  },
  connection: {
    blockedLine: 'Bu rota kullanılamıyor (rota arızalanmış veya veriniz bitmiş olabilir)', blockedSwitch: 'Rota değiştir', blockedSwitchNote: 'Sizi kullanılabilir bir rotaya taşıyacağız.',
    connecting: 'Bağlanıyor…', disconnectRetry: 'Bağlantı kesme tamamlanmadı. Lütfen yeniden deneyin.', disconnectVPN: "VPN'i kes", disconnecting: 'Bağlantı kesiliyor…',
    disconnectingDetail: 'Ağ ayarları geri yükleniyor…', failed: 'Bağlantı başarısız', killSwitchBlocking: 'Ağ erişimi Kill Switch tarafından engelleniyor',
    otherVpnTakeover: "Başka bir VPN ağı devraldı. Zelmar'ın bağlantısı kesildi.", protected: 'Korunuyor', reconnect: 'Yeniden bağlan', recoverNetwork: 'Ağ erişimini geri yükle',
    recovering: 'Bağlantı geri yükleniyor…', recoveryFailed: 'Bağlantı geri yüklenemedi', restoreInternet: 'İnterneti geri yükle', stabilityHint: 'Bağlantı kararsız mı? Otomatik seçimi deneyin',
    unprotected: 'Korunmuyor',
  },
  directUpdate: {
    cancel: 'İptal', cancelled: 'İndirme iptal edildi.', disconnectAndInstall: 'Bağlantıyı kes ve yükle', disconnectWarning: 'Güncellemeyi yüklemek VPN bağlantısını keser.',
    downloading: 'İndiriliyor… %{percent}', errorLaunch: 'Yükleyici başlatılamadı.', errorNetwork: 'İndirme başarısız. Ağınızı kontrol edip yeniden deneyin.',
    errorSource: 'Güncelleme paketi güvenilir bir kaynaktan gelmedi.', errorStorage: 'Güncelleme için yeterli disk alanı yok.', errorVerify: 'Güncelleme paketi doğrulanamadı.',
    install: 'Güncellemeyi yükle', installing: 'Yükleniyor…', retry: 'Yeniden dene', start: 'Güncellemeyi indir', title: 'Güncelleme {version}', verifying: 'Doğrulanıyor… %{percent}',
    website: 'Web sitesini aç',
  },
  error: {
    connection: 'Bağlantı başarısız. Ağınızı kontrol edin veya daha sonra deneyin', deviceLimit: "Cihaz sınırına ulaşıldı. Hesap'tan eski cihazları kaldırın",
    generic: 'Bir şeyler ters gitti. Daha sonra tekrar deneyin.', rateLimited: 'Çok fazla deneme. Daha sonra tekrar deneyin.', sandboxPermission: 'Sanal alan izni eksik: {permission}',
  },
  language: { applyAfterReopen: 'Bazı metinler yeniden açtıktan sonra değişir', arabic: 'العربية', default: 'Sistem varsayılanı', english: 'English', persian: 'فارسی', turkish: 'Türkçe', zhHans: '简体中文' },
  ladder: {
    failedFree: 'Şu anda ücretsiz bir rotaya bağlanılamıyor. Daha sonra deneyin veya bir VIP rotası kullanın.', failedGeneric: 'Şu anda bağlanılamıyor. Daha sonra tekrar deneyin.',
    fairUseBody: 'Ücretsiz rotalar şu anda hesabınız için yoğun.', fairUseTitle: 'Adil kullanım sınırı', fairUseUpgrade: "VIP'e yükselt", fairUseUseFree: 'Ücretsiz rotalarla devam et',
    progressBusy: 'Ağ yoğun. Denemeye devam ediyoruz, lütfen bekleyin…', progressLast: 'Az kaldı, son birkaç rotayı deniyoruz…', progressSearch: 'Sizin için kullanılabilir bir rota aranıyor…',
    progressStart: 'Bağlanıyor…', upgradeVip: "VIP'e yükselt", vipEntry: 'VIP rotaları anında bağlanır',
  },
  maintenance: { body: 'Hizmetin bakımını yapıyoruz; bağlantılar geçici olarak kullanılamıyor. Hesabınız ve ayarlarınız etkilenmez.', title: 'Bakım yapılıyor' },
  nav: { account: 'Hesap', home: 'Ana sayfa', main: 'Ana gezinme', servers: 'Sunucular' },
  networkNotice: { dismiss: 'Kapat', dismissLabel: 'Ağ bildirimini kapat', exportLogs: 'Günlükleri dışa aktar', openDateSettings: 'Tarih ve saat ayarlarını aç', openLogin: 'Giriş sayfasını aç' },
  recoveryLadder: { chooseOther: 'Başka bir rota seç', enableAuto: 'Otomatik seçimi aç', nextRetry: '{seconds} sn sonra yeniden denenecek', retryNow: 'Şimdi yeniden dene', searching: 'Sizin için kullanılabilir bir rota aranıyor', switching: 'Bu rota kullanılamıyor. Sizin için rota değiştiriliyor…' },
  serviceRepair: { action: 'Onar', body: 'Arka plan hizmetini yüklemek için Onar’ı seçin ve yönetici istemini onaylayın.', busy: 'Onarılıyor…', title: 'Arka plan hizmeti çalışmıyor' },
  session: {
    continueSameAccount: 'Bu hesapla devam et', emailLoginRequiredBody: 'Devam etmek için e-postanızla giriş yapın.', emailLoginRequiredTitle: 'Giriş gerekli', expiredBody: 'Oturumunuzun süresi doldu.',
    loginRequiredBody: 'Giriş yapın veya bu cihazın hesabıyla devam edin.', loginRequiredTitle: "Zelmar'a giriş yapın", paymentEmailConfirmedBody: 'Ödeme e-postası onaylandı: {email}',
    repairFailedBody: 'Birkaç denemeden sonra sunucuya ulaşılamadı. Ağınızı kontrol edip yeniden deneyin.', repairFailedTitle: 'Oturum geri yüklenemiyor',
    repairingBody: 'Oturum kurtarma {failures} kez başarısız oldu; otomatik olarak yeniden deneniyor.', repairingTitle: 'Oturum geri yükleniyor…',
  },
  startup: { openLogs: 'Günlükleri aç' },
  status: { connected: 'Bağlı', disconnected: 'Bağlı değil' },
  toast: {
    accessDenied: 'Hesabınız şu anda bu düğüme bağlanamaz.', accountDeleted: 'Hesap silindi', blockedSwitched: 'Asıl rota kullanılamıyor. {node} rotasına geçildi',
    bootstrapFailed: 'Başlatma başarısız. Ağınızı kontrol edip tekrar deneyin', checkoutConfirmed: 'Üyelik etkinleştirildi', checkoutProcessing: 'Ödeme işleniyor. Daha sonra yenileyin.',
    connectionDropped: 'Bağlantı koptu. Otomatik olarak yeniden bağlanılıyor', deviceLimit: 'Cihaz sınırına ulaşıldı. Devam etmek için bir cihazı kaldırın.', devicesFailed: 'Cihazlar yüklenemedi',
    disconnectReportDelayed: 'Bağlantı kesildi. Trafik eşitlemesi kısa süre içinde yeniden denenecek', emailBound: 'E-posta bağlandı', guestIdentityUpdated: 'Misafir kimliğiniz güncellendi',
    loginRequired: 'Oturumunuzun süresi doldu. Yeniden giriş yapın veya bu cihazın hesabıyla devam edin.', maintenance: 'Hizmet bakımı yapılıyor. Lütfen daha sonra tekrar deneyin.',
    mergeInfo: 'Hesap birleştirme: {status}', networkError: 'Ağ kullanılamıyor. Bağlantınızı kontrol edip yeniden deneyin.', nodeNotFound: 'Sunucu kullanılamıyor. Liste yenilendi.',
    nodeOffline: 'Bu düğüm geçici olarak kullanılamıyor. Liste yenilendi; başka bir düğüm seçin.', notificationsUnread: '{count} okunmamış mesajınız var',
    rateLimited: 'Çok fazla deneme. {seconds} sn sonra tekrar deneyin.', redeemSuccess: 'Kod kullanıldı', redeemSuccessServersDelayed: 'Kod kullanıldı. Yeni sunucular birazdan görünecek',
    routingSaved: 'Yönlendirme modu kaydedildi', routingSavedReconnect: 'Yönlendirme kaydedildi. Tam uygulamak için yeniden bağlanın', selectServer: 'Bir sunucu seçin', serverRefreshFailed: 'Sunucu listesi yenilenemedi',
    serversCached: 'Kayıtlı sunucular gösteriliyor', sessionCleared: 'Oturum temizlendi', sessionRepairFailed: 'Oturum yenilenemedi. Ağınızı kontrol edip tekrar deneyin', sessionRepaired: 'Oturum geri yüklendi',
    settingsApplied: 'Uygulandı', settingsSaveFailed: 'Ayarlar kaydedilemedi. Birazdan tekrar deneyin', settingsSaved: 'Ayarlar kaydedildi', settingsSavedReconnect: 'Ayarlar kaydedildi. Tam uygulamak için yeniden bağlanın',
    sharedOnlyPrompt: "Trafik bitti. Ücretsiz düğümlerle devam edin veya VIP'e yükseltin.", stalledSwitching: 'Ağ kararsız, düğüm değiştiriliyor', switchedNode: 'Otomatik olarak {node} düğümüne geçildi',
    trafficExceededDisconnect: 'Trafik bitti. VPN bağlantısı kesildi.', trafficExhausted: 'Trafik bitti. Yükseltin veya destekle iletişime geçin', upgradeRequired: 'Bu düğüm VIP üyelik gerektirir.',
  },
  tunnel: { disconnectFailed: 'Bağlantı kesilemedi. Lütfen tekrar deneyin.', logoutDisconnectFailed: 'Bağlantı kesilemedi. Lütfen tekrar deneyin.', orphanCleaned: 'Artakalan bir VPN bağlantısı bulundu ve temizlendi.', reconnect: 'Yeniden bağlan' },
  update: {
    download: 'Güncellemeyi indir', forcedBody: '{current} sürümü artık desteklenmiyor. Devam etmek için {latest} sürümüne güncelleyin.', forcedTitle: 'Zelmar VPN güncellemesi gerekli',
    later: 'Sonra', optionalBody: 'Zelmar VPN {latest} kullanıma sunuldu. Daha sonra güncelleyebilirsiniz.', optionalTitle: 'Güncelleme mevcut', recheck: 'Yeniden denetle',
    storeUpdateHint: 'Paket yöneticiniz üzerinden güncelleyin',
  },
  welcome: {
    benefitNoAds: 'Reklamsız', benefitRegions: 'Tüm VIP bölgeleri', benefitSpeed: 'Daha hızlı rotalar', dismiss: 'Belki sonra', experience: 'Hemen dene', expires: '{date} tarihine kadar geçerli',
    finePrint: 'Hediye kendiliğinden sona erer; ücret alınmaz.', title: 'Bizden {days} gün VIP',
  },
};
