// Arabic, Persian and Turkish for the home, account and settings groups.
import type { Group } from './table';

type Groups = Record<string, Group>;

export const arScreens: Groups = {
  home: {
    bindEmailBody: 'اربط بريدًا إلكترونيًا لحماية عضويتك.', chooseRoute: 'اختر المسار', chooseRouteBody: 'اختر خادمًا أو دعنا نختار الأسرع.', chooseRouteTitle: 'إلى أين تتصل؟',
    connect: 'اتصال', disconnect: 'قطع الاتصال', encrypted: 'مشفّر', exhaustedBody: 'نفدت بياناتك المجانية.', hidden: 'عنوان IP مخفي', ipExposure: 'عنوان IP الخاص بك مكشوف',
    noticeBody: 'اطّلع على آخر أخبار Zelmar.', noticeTitle: 'إشعار', privacyFirst: 'الخصوصية أولًا', protected: 'محمي', recoverAccess: 'استعادة الوصول', securing: 'جارٍ تأمين اتصالك…',
    syncDevices: 'مزامنة بين الأجهزة', tapConnect: 'اضغط للاتصال', tapDisconnect: 'اضغط لقطع الاتصال', trustBrowse: 'تصفّح بخصوصية', trustEmail: 'دعم عبر البريد', trustPurchase: 'شراء آمن',
  },
  settings: {
    allowLAN: 'السماح بالشبكة المحلية', allowLANDetail: 'الوصول إلى الطابعات والأجهزة في شبكتك المحلية', allowLANWarning: 'يمكن للأجهزة في هذه الشبكة رؤيتك', connectOnLaunch: 'الاتصال عند التشغيل',
    debugLogs: 'سجلات التصحيح', dns: 'DNS', helpCenter: 'مركز المساعدة', keepConnected: 'البقاء متصلًا', keepConnectedDetail: 'استعادة الاتصال تلقائيًا في الخلفية', language: 'اللغة',
    launchAtLogin: 'التشغيل عند تسجيل الدخول', notifications: 'الإشعارات', privacy: 'سياسة الخصوصية', protocol: 'البروتوكول', rebuildConfirm: 'إعادة الاتصال الآن لتطبيق التغيير؟',
    redeem: 'استرداد رمز', routing: 'التوجيه', sendFeedback: 'إرسال ملاحظات', terms: 'شروط الخدمة',
  },
  account: {
    autoReconnect: 'إعادة الاتصال التلقائي', autoReconnectDetail: 'إعادة الاتصال تلقائيًا عند انقطاعه', bind: 'ربط', bindEmail: 'ربط البريد', bindEmailBody: 'اربط بريدًا للاحتفاظ بعضويتك على كل الأجهزة.',
    bound: 'مربوط', changePassword: 'تغيير كلمة المرور', clearSession: 'مسح الجلسة', connectOnLaunchDetail: 'الاتصال بآخر خادم عند بدء Zelmar VPN', connection: 'الاتصال',
    contactSupport: 'التواصل مع الدعم', dataUsage: 'استهلاك البيانات', deleteAccount: 'حذف الحساب', email: 'البريد الإلكتروني', expiringSoon: 'تنتهي خلال {days} أيام', extendPro: 'تمديد VIP',
    general: 'عام', guest: 'ضيف', killSwitch: 'مفتاح الإيقاف', killSwitchDetail: 'حظر الإنترنت عند انقطاع VPN بشكل غير متوقع', launchAtLoginDetail: 'تشغيل Zelmar VPN عند تسجيل الدخول',
    launchAtLoginDetailLinux: 'تشغيل Zelmar VPN عند تسجيل الدخول إلى سطح المكتب', manageSubscription: 'إدارة الاشتراك', premium: 'VIP', premiumExpiry: 'VIP حتى {date}', premiumPaid: 'VIP (مدفوع)',
    premiumPromo: 'VIP (عرض)', privacySecurity: 'الخصوصية والأمان', referral: 'دعوة الأصدقاء', signOut: 'تسجيل الخروج', statusActive: 'نشط', statusExpired: 'منتهٍ', statusSuspended: 'معلّق',
    statusTrafficExceeded: 'نفدت البيانات', subscriptionExpiry: 'يتجدد في {date}', subscriptionHelp: 'مساعدة الاشتراك', support: 'الدعم', synced: 'متزامن', title: 'الحساب',
    trafficHidden: 'مخفي', trafficSyncing: 'جارٍ المزامنة…', trafficUnlimited: 'غير محدود', upgradePro: 'الترقية إلى VIP', userId: 'معرّف المستخدم',
  },
};

export const faScreens: Groups = {
  home: {
    bindEmailBody: 'برای حفظ عضویت، یک ایمیل متصل کنید.', chooseRoute: 'انتخاب مسیر', chooseRouteBody: 'یک سرور انتخاب کنید یا بگذارید سریع‌ترین را انتخاب کنیم.', chooseRouteTitle: 'به کجا وصل شویم؟',
    connect: 'اتصال', disconnect: 'قطع اتصال', encrypted: 'رمزگذاری‌شده', exhaustedBody: 'حجم رایگان شما تمام شده است.', hidden: 'IP پنهان است', ipExposure: 'نشانی IP شما دیده می‌شود',
    noticeBody: 'آخرین خبرهای Zelmar را ببینید.', noticeTitle: 'اطلاعیه', privacyFirst: 'اول حریم خصوصی', protected: 'محافظت‌شده', recoverAccess: 'بازگرداندن دسترسی', securing: 'در حال ایمن‌سازی اتصال…',
    syncDevices: 'همگام‌سازی دستگاه‌ها', tapConnect: 'برای اتصال بزنید', tapDisconnect: 'برای قطع اتصال بزنید', trustBrowse: 'مرور خصوصی', trustEmail: 'پشتیبانی ایمیلی', trustPurchase: 'خرید امن',
  },
  settings: {
    allowLAN: 'اجازهٔ شبکهٔ محلی', allowLANDetail: 'دسترسی به چاپگرها و دستگاه‌های شبکهٔ محلی', allowLANWarning: 'دستگاه‌های این شبکه می‌توانند شما را ببینند', connectOnLaunch: 'اتصال هنگام اجرا',
    debugLogs: 'گزارش‌های اشکال‌زدایی', dns: 'DNS', helpCenter: 'مرکز راهنما', keepConnected: 'متصل بمان', keepConnectedDetail: 'بازگرداندن خودکار اتصال در پس‌زمینه', language: 'زبان',
    launchAtLogin: 'اجرا هنگام ورود', notifications: 'اعلان‌ها', privacy: 'سیاست حریم خصوصی', protocol: 'پروتکل', rebuildConfirm: 'برای اعمال تغییر اکنون دوباره وصل شویم؟',
    redeem: 'ثبت کد', routing: 'مسیریابی', sendFeedback: 'ارسال بازخورد', terms: 'شرایط خدمات',
  },
  account: {
    autoReconnect: 'اتصال دوبارهٔ خودکار', autoReconnectDetail: 'هنگام قطع شدن، خودکار دوباره وصل شو', bind: 'اتصال', bindEmail: 'اتصال ایمیل', bindEmailBody: 'برای حفظ عضویت در همهٔ دستگاه‌ها یک ایمیل متصل کنید.',
    bound: 'متصل', changePassword: 'تغییر گذرواژه', clearSession: 'پاک کردن نشست', connectOnLaunchDetail: 'هنگام شروع Zelmar VPN به آخرین سرور وصل شو', connection: 'اتصال',
    contactSupport: 'تماس با پشتیبانی', dataUsage: 'مصرف داده', deleteAccount: 'حذف حساب', email: 'ایمیل', expiringSoon: '{days} روز تا انقضا', extendPro: 'تمدید VIP',
    general: 'عمومی', guest: 'مهمان', killSwitch: 'کلید قطع اضطراری', killSwitchDetail: 'هنگام قطع ناگهانی VPN دسترسی به اینترنت را مسدود کن', launchAtLoginDetail: 'هنگام ورود، Zelmar VPN را اجرا کن',
    launchAtLoginDetailLinux: 'هنگام ورود به میزکار، Zelmar VPN را اجرا کن', manageSubscription: 'مدیریت اشتراک', premium: 'VIP', premiumExpiry: 'VIP تا {date}', premiumPaid: 'VIP (پولی)',
    premiumPromo: 'VIP (پیشنهاد ویژه)', privacySecurity: 'حریم خصوصی و امنیت', referral: 'دعوت از دوستان', signOut: 'خروج', statusActive: 'فعال', statusExpired: 'منقضی', statusSuspended: 'معلق',
    statusTrafficExceeded: 'حجم تمام شده', subscriptionExpiry: 'تمدید در {date}', subscriptionHelp: 'راهنمای اشتراک', support: 'پشتیبانی', synced: 'همگام', title: 'حساب',
    trafficHidden: 'پنهان', trafficSyncing: 'در حال همگام‌سازی…', trafficUnlimited: 'نامحدود', upgradePro: 'ارتقا به VIP', userId: 'شناسهٔ کاربر',
  },
};

export const trScreens: Groups = {
  home: {
    bindEmailBody: 'Üyeliğinizi korumak için bir e-posta bağlayın.', chooseRoute: 'Rota seç', chooseRouteBody: 'Bir sunucu seçin ya da en hızlısını biz seçelim.', chooseRouteTitle: 'Nereye bağlanılsın?',
    connect: 'Bağlan', disconnect: 'Bağlantıyı kes', encrypted: 'Şifreli', exhaustedBody: 'Ücretsiz trafiğiniz bitti.', hidden: 'IP gizli', ipExposure: 'IP adresiniz görünüyor',
    noticeBody: "Zelmar'dan son haberlere göz atın.", noticeTitle: 'Duyuru', privacyFirst: 'Önce gizlilik', protected: 'Korunuyor', recoverAccess: 'Erişimi geri yükle', securing: 'Bağlantınız güvenceye alınıyor…',
    syncDevices: 'Cihazlar arası eşitleme', tapConnect: 'Bağlanmak için dokunun', tapDisconnect: 'Kesmek için dokunun', trustBrowse: 'Gizli gezinin', trustEmail: 'E-posta desteği', trustPurchase: 'Güvenli satın alma',
  },
  settings: {
    allowLAN: "LAN'a izin ver", allowLANDetail: 'Yerel ağınızdaki yazıcılara ve cihazlara erişin', allowLANWarning: 'Bu ağdaki cihazlar sizi görebilir', connectOnLaunch: 'Açılışta bağlan',
    debugLogs: 'Hata ayıklama günlükleri', dns: 'DNS', helpCenter: 'Yardım merkezi', keepConnected: 'Bağlı kal', keepConnectedDetail: 'Bağlantıyı arka planda otomatik olarak geri yükle', language: 'Dil',
    launchAtLogin: 'Oturum açılışında başlat', notifications: 'Bildirimler', privacy: 'Gizlilik politikası', protocol: 'Protokol', rebuildConfirm: 'Değişikliği uygulamak için şimdi yeniden bağlanılsın mı?',
    redeem: 'Kod kullan', routing: 'Yönlendirme', sendFeedback: 'Geri bildirim gönder', terms: 'Hizmet koşulları',
  },
  account: {
    autoReconnect: 'Otomatik yeniden bağlan', autoReconnectDetail: 'Bağlantı koptuğunda otomatik olarak yeniden bağlan', bind: 'Bağla', bindEmail: 'E-posta bağla', bindEmailBody: 'Üyeliğinizi her cihazda korumak için bir e-posta bağlayın.',
    bound: 'Bağlı', changePassword: 'Parolayı değiştir', clearSession: 'Oturumu temizle', connectOnLaunchDetail: 'Zelmar VPN başladığında son sunucuya bağlan', connection: 'Bağlantı',
    contactSupport: 'Destekle iletişime geç', dataUsage: 'Veri kullanımı', deleteAccount: 'Hesabı sil', email: 'E-posta', expiringSoon: '{days} gün içinde sona eriyor', extendPro: "VIP'i uzat",
    general: 'Genel', guest: 'Misafir', killSwitch: 'Kill Switch', killSwitchDetail: 'VPN beklenmedik şekilde kesildiğinde internet erişimini engelle', launchAtLoginDetail: 'Oturum açtığınızda Zelmar VPN’i başlat',
    launchAtLoginDetailLinux: 'Masaüstüne giriş yaptığınızda Zelmar VPN’i başlat', manageSubscription: 'Aboneliği yönet', premium: 'VIP', premiumExpiry: '{date} tarihine kadar VIP', premiumPaid: 'VIP (ücretli)',
    premiumPromo: 'VIP (kampanya)', privacySecurity: 'Gizlilik ve güvenlik', referral: 'Arkadaşlarını davet et', signOut: 'Çıkış yap', statusActive: 'Etkin', statusExpired: 'Süresi doldu', statusSuspended: 'Askıya alındı',
    statusTrafficExceeded: 'Trafik bitti', subscriptionExpiry: '{date} tarihinde yenilenir', subscriptionHelp: 'Abonelik yardımı', support: 'Destek', synced: 'Eşitlendi', title: 'Hesap',
    trafficHidden: 'Gizli', trafficSyncing: 'Eşitleniyor…', trafficUnlimited: 'Sınırsız', upgradePro: "VIP'e yükselt", userId: 'Kullanıcı kimliği',
  },
};
