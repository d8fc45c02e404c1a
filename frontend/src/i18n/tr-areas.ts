// Turkish texts of the area tables: consent, diagnostics, feedback, payment options, lifetime and guest checkout.
import type { Group } from './table';
import { trDedicated } from './dedicated-ar-fa-tr';

export const trAreas: Record<string, Group> = {
  dedicated: trDedicated,
  account: { lifetimeDetail: 'Ömür boyu üyelik, yenileme yok', lifetimeMember: 'Ömür boyu üye' },
  subscription: { payAlipay: 'Alipay ile öde', payCard: 'Kartla öde', payWithStripe: 'Stripe ile öde' },
  paymentRecovery: { help: 'Ödeme tamamlanmadı mı? Yeniden açın veya destekle iletişime geçin.', reopen: 'Ödemeyi yeniden aç' },
  reporting: {
    continue: 'Devam', controls: "Bunu istediğiniz zaman Ayarlar'dan değiştirebilirsiniz.", crash: 'Çökme raporları', crashDetail: 'Uygulama çöktüğünde rapor gönder',
    excluded: 'Tarama geçmişini, trafik içeriğini veya DNS sorgularını asla toplamayız.', privacy: 'Gizlilik politikası', processors: 'Veri işleyiciler',
    saveFailed: 'Seçiminiz kaydedilemedi', title: "Zelmar'ı geliştirmeye yardım edin", usage: 'Kullanım istatistikleri', usageDetail: 'Anonim kullanım istatistiklerini paylaş',
  },
  diagnostics: {
    agree: 'Kabul et ve gönder', close: 'Kapat', code: 'Tanılama kodu', collecting: 'Tanılama bilgileri toplanıyor…', consent: 'Tanılama günlükleri bağlantı denemelerinizi açıklar; tarama geçmişi içermez.',
    copied: 'Kod kopyalandı', copy: 'Kodu kopyala', copyFailed: 'Kod kopyalanamadı', dailyLimit: 'Günlük yükleme sınırına ulaştınız. Yarın tekrar deneyin.', decline: 'Şimdi değil',
    failed: 'Yükleme başarısız. Daha sonra deneyin.', loginRequired: 'Tanılama göndermek için giriş yapın.', rateLimited: 'Çok fazla yükleme. Daha sonra deneyin.',
    requested: 'Destek ekibi bu cihazdan tanılama istedi.', retry: 'Yeniden dene', send: 'Tanılama gönder', success: 'Tanılama gönderildi. Kodu destekle paylaşın.',
    title: 'Tanılama', tooLarge: 'Günlükler yüklenemeyecek kadar büyük.', unavailable: 'Tanılama yükleme şu anda kullanılamıyor.', uploadNow: 'Şimdi yükle',
    uploading: 'Yükleniyor…', verboseConsent: 'Ayrıntılı günlük kaydı {until} tarihine kadar açık kalır.',
  },
  feedback: {
    attach: 'Tanılama günlüklerini ekle', attachmentFailed: 'Günlükler eklenemedi.', bug: 'Sorun', failed: 'Geri bildirim gönderilemedi. Daha sonra deneyin.', feature: 'Öneri',
    message: 'Mesaj', other: 'Diğer', question: 'Soru', required: 'Lütfen bir mesaj yazın.', subject: 'Konu', submit: 'Gönder', submitting: 'Gönderiliyor…',
    success: 'Teşekkürler! Geri bildiriminiz gönderildi.', title: 'Geri bildirim gönder', tooLarge: 'Mesaj çok uzun.', type: 'Tür',
  },
  lifetime: {
    accountEntry: 'Ömür boyu üyelik', alreadyActive: 'Ömür boyu üyelik zaten etkin', annualEquivalent: 'Yılda yaklaşık {price}', cancel: 'İptal',
    cardPrompt: 'Kartla tek seferde öde', continue: 'Devam', devices: '{count} cihaza kadar', oneTime: 'Tek seferlik ödeme', payCard: 'Kartla öde', soldOut: 'Tükendi',
    storePrompt: 'Mağazadan satın al', terms: 'Ömür boyu üyelik koşulları', title: 'Ömür boyu VIP', unavailable: 'Ömür boyu üyelik kullanılamıyor',
  },
  guestCheckout: {
    activated: 'Üyelik bu cihazda etkinleştirildi', bindEmail: 'Üyeliğinizi korumak için bir e-posta bağlayın', bindOtherEmail: 'Başka bir e-posta kullan', bound: 'E-posta bağlandı',
    checkoutOpen: 'Başka bir hesapta hâlâ açık bir ödeme var. Önce onu tamamlayın veya iptal edin.', confirmEmail: 'E-postayı onayla', contactSupport: 'Destekle iletişime geç',
    emailMissing: 'Bir e-posta adresi girin', emailTaken: 'Bu e-posta başka bir hesaba ait', haveAccount: 'Zaten bir hesabım var', networkUnavailable: 'Ağ kullanılamıyor. Tekrar deneyin.',
    purchaseExists: 'Bu cihazda birleştirilemeyen bir satın alma var.', rateLimited: 'Çok fazla deneme. Daha sonra tekrar deneyin.', supportEmail: 'support@zelmar.app',
    useOriginalAccount: 'Asıl hesabı kullan', useOriginalAccountBody: 'Satın almayı korumak için satın alan hesapla giriş yapın.',
  },
};
