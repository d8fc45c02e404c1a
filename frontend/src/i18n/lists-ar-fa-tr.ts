// Arabic, Persian and Turkish for the servers, routing and plans groups.
import type { Group } from './table';

type Groups = Record<string, Group>;

export const arLists: Groups = {
  country: {
    AU: 'أستراليا', CA: 'كندا', DE: 'ألمانيا', FR: 'فرنسا', GB: 'المملكة المتحدة', HK: 'هونغ كونغ', IE: 'أيرلندا', IN: 'الهند', JP: 'اليابان', KR: 'كوريا الجنوبية',
    NL: 'هولندا', SE: 'السويد', SG: 'سنغافورة', TW: 'تايوان', UK: 'المملكة المتحدة', US: 'الولايات المتحدة', unknown: 'منطقة غير معروفة',
  },
  servers: {
    bestLocation: 'أفضل موقع', bestSubtitle: 'أسرع خادم لك', clearRecent: 'مسح الأخيرة', clearSearch: 'مسح البحث', continueFree: 'المتابعة مجانًا', emptyFavorites: 'لا توجد مفضلة بعد',
    emptyLoadingBody: 'جارٍ جلب الخوادم', emptyLoadingTitle: 'جارٍ تحميل الخوادم…', emptyRecent: 'لا توجد خوادم حديثة', emptySearchBody: 'جرّب اسمًا أو بلدًا آخر', emptySearchTitle: 'لا نتائج',
    emptyTitle: 'لا توجد خوادم متاحة', favorites: 'المفضلة', filterAll: 'الكل', filterFavorites: 'المفضلة', filterFree: 'مجاني', filterPro: 'VIP', filterRecent: 'الأخيرة', freeCountry: 'مجاني',
    lockedBody: '{server} متاح لأعضاء VIP.', lockedBodyCount: '{count} مواقع VIP أخرى', lockedTitle: 'خادم VIP', lockedTitleNamed: '{node} يتطلب VIP', noFreeCountry: 'هذا الموقع المجاني غير متاح الآن',
    noticeDefault: 'إشعار الخادم', offline: 'غير متصل', quickConnect: 'اتصال سريع', recent: 'الأخيرة', recentConnected: 'متصل مؤخرًا', refresh: 'تحديث', search: 'البحث في الخوادم',
    searchResults: 'نتائج البحث', sectionFree: 'مجاني', sectionLegacy: 'أخرى', sectionVip: 'VIP', sharedBadge: 'مشترك', sharedOnlyBody: 'يمكن لحسابك استخدام العقد المجانية المشتركة فقط.',
    sharedOnlyTitle: 'العقد المشتركة فقط', updateFailed: 'تعذّر تحديث قائمة الخوادم', upgradeAction: 'ترقية', upgradeBody: 'افتح كل المواقع مع VIP.', upgradeTitle: 'احصل على VIP',
  },
  routing: {
    action: 'الإجراء', actionBlock: 'حظر', actionDirect: 'مباشر', actionProxy: 'وكيل', add: 'إضافة', addRule: 'إضافة قاعدة', adding: 'جارٍ الإضافة…', autoSavedHint: 'تُحفظ التغييرات تلقائيًا',
    customRules: 'قواعد مخصصة', deleteRule: 'حذف القاعدة', directOnly: 'مباشر فقط', directSubtitle: 'لا تمر حركة البيانات عبر VPN', domain: 'النطاق', domainLabel: 'النطاق (مثل example.com)',
    download: 'تنزيل', geoChecking: 'جارٍ فحص قواعد البيانات الجغرافية…', geoDatabases: 'قواعد البيانات الجغرافية', geoLabel: 'البيانات الجغرافية', geoReady: 'جاهزة', geoRequired: 'البيانات الجغرافية مطلوبة',
    geoRequiredMissing: 'بيانات جغرافية مفقودة: {missing}', geoStatusFailed: 'تعذّرت قراءة حالة البيانات الجغرافية', geoUpdateFailed: 'فشل تحديث البيانات الجغرافية', globalProxy: 'عام',
    globalSubtitle: 'كل حركة البيانات تمر عبر VPN', hiddenFallback: 'القواعد مخفية', ipCidr: 'IP / CIDR', ipCidrLabel: 'IP أو CIDR (مثل 10.0.0.0/8)', loadingTemplates: 'جارٍ تحميل القوالب…',
    localDescription: 'قواعدك الخاصة على هذا الجهاز', localName: 'القواعد المحلية', modeLabel: 'الوضع', noCustomRules: 'لا توجد قواعد مخصصة', noTemplates: 'لا توجد قوالب', recommended: 'موصى به',
    ruleMode: 'القواعد', ruleType: 'نوع القاعدة', rulesSubtitle: 'تتبع حركة البيانات القالب المختار', saveFailed: 'تعذّر حفظ التوجيه', templates: 'القوالب', typeDomain: 'نطاق', typeIP: 'IP',
    typeNetwork: 'شبكة', typePort: 'منفذ', typeRule: 'قاعدة', update: 'تحديث', updating: 'جارٍ التحديث…',
  },
  subscription: {
    activeBody: 'أنت عضو {plan}', activeTitle: 'العضوية نشطة', body: 'مسارات أسرع في كل منطقة، بلا حدود.', browserFailed: 'تعذّر فتح المتصفح', checkNow: 'تحقق الآن',
    checkoutFailed: 'فشل الدفع. حاول لاحقًا.', checkoutOpened: 'تم فتح صفحة الدفع في متصفحك', checkoutUnavailable: 'الدفع غير متاح الآن', confirmed: 'تم تأكيد الدفع',
    contextOnboarding: 'ابدأ مع VIP', contextPromoExpired: 'انتهى عرضك', contextTrafficExhausted: 'نفدت بياناتك المجانية', copyLink: 'نسخ الرابط', emailSupport: 'مراسلة الدعم',
    emptyBody: 'لا توجد خطط متاحة الآن.', emptyTitle: 'لا توجد خطط', existing: 'لديك هذه الخطة بالفعل', fixedTerm: 'مدة محددة', inProgress: 'الدفع قيد التنفيذ', linkCopied: 'تم نسخ الرابط',
    loadFailed: 'تعذّر تحميل الخطط', loadingBody: 'جارٍ جلب الخطط', loadingTitle: 'جارٍ التحميل…', monthlyAnchor: '{price} شهريًا، وفّر {percent}%', needEmail: 'اربط بريدًا قبل الدفع',
    notCompleted: 'لم يكتمل الدفع', oneTime: 'مرة واحدة', openingCheckout: 'جارٍ فتح صفحة الدفع…', overlap: 'هذه الخطة تتداخل مع عضويتك الحالية', perDays: 'لكل {days} يومًا',
    perMonth: 'شهريًا', perMonths: 'لكل {months} أشهر', perYear: 'سنويًا', popular: 'الأكثر شيوعًا', portalFailed: 'تعذّر فتح بوابة العملاء', processing: 'جارٍ معالجة الدفع…',
    processingLater: 'الدفع قيد المعالجة؛ تحقق لاحقًا.', recurring: 'يتجدد تلقائيًا', refreshFailed: 'تعذّر تحديث حالة الدفع', refreshPending: 'ما زلنا ننتظر الدفع', refreshStatus: 'تحديث الحالة',
    refreshSuccess: 'تم تحديث العضوية', renewalFailed: 'فشل التجديد. حدّث طريقة الدفع.', stabilityBenefit: 'مسارات أكثر استقرارًا', storeCheckoutUnavailable: 'الدفع عبر المتجر غير متاح على هذا الجهاز', title: 'اختر خطة',
  },
};

export const faLists: Groups = {
  country: {
    AU: 'استرالیا', CA: 'کانادا', DE: 'آلمان', FR: 'فرانسه', GB: 'بریتانیا', HK: 'هنگ کنگ', IE: 'ایرلند', IN: 'هند', JP: 'ژاپن', KR: 'کرهٔ جنوبی',
    NL: 'هلند', SE: 'سوئد', SG: 'سنگاپور', TW: 'تایوان', UK: 'بریتانیا', US: 'ایالات متحده', unknown: 'منطقهٔ نامشخص',
  },
  servers: {
    bestLocation: 'بهترین مکان', bestSubtitle: 'سریع‌ترین سرور برای شما', clearRecent: 'پاک کردن اخیر', clearSearch: 'پاک کردن جست‌وجو', continueFree: 'ادامه با رایگان', emptyFavorites: 'هنوز موردعلاقه‌ای نیست',
    emptyLoadingBody: 'در حال دریافت سرورها', emptyLoadingTitle: 'در حال بارگذاری سرورها…', emptyRecent: 'سرور اخیری نیست', emptySearchBody: 'نام یا کشور دیگری را امتحان کنید', emptySearchTitle: 'نتیجه‌ای نیست',
    emptyTitle: 'سروری در دسترس نیست', favorites: 'موردعلاقه‌ها', filterAll: 'همه', filterFavorites: 'موردعلاقه‌ها', filterFree: 'رایگان', filterPro: 'VIP', filterRecent: 'اخیر', freeCountry: 'رایگان',
    lockedBody: '{server} برای اعضای VIP در دسترس است.', lockedBodyCount: '{count} مکان VIP دیگر', lockedTitle: 'سرور VIP', lockedTitleNamed: '{node} به VIP نیاز دارد', noFreeCountry: 'این مکان رایگان اکنون در دسترس نیست',
    noticeDefault: 'اطلاعیهٔ سرور', offline: 'آفلاین', quickConnect: 'اتصال سریع', recent: 'اخیر', recentConnected: 'اخیراً متصل', refresh: 'تازه‌سازی', search: 'جست‌وجوی سرورها',
    searchResults: 'نتایج جست‌وجو', sectionFree: 'رایگان', sectionLegacy: 'سایر', sectionVip: 'VIP', sharedBadge: 'اشتراکی', sharedOnlyBody: 'حساب شما فقط می‌تواند از گره‌های رایگان اشتراکی استفاده کند.',
    sharedOnlyTitle: 'فقط گره‌های اشتراکی', updateFailed: 'به‌روزرسانی فهرست سرورها ممکن نشد', upgradeAction: 'ارتقا', upgradeBody: 'با VIP همهٔ مکان‌ها را باز کنید.', upgradeTitle: 'VIP بگیرید',
  },
  routing: {
    action: 'عملکرد', actionBlock: 'مسدود', actionDirect: 'مستقیم', actionProxy: 'پراکسی', add: 'افزودن', addRule: 'افزودن قانون', adding: 'در حال افزودن…', autoSavedHint: 'تغییرات خودکار ذخیره می‌شوند',
    customRules: 'قوانین سفارشی', deleteRule: 'حذف قانون', directOnly: 'فقط مستقیم', directSubtitle: 'ترافیک از VPN عبور نمی‌کند', domain: 'دامنه', domainLabel: 'دامنه (مثلاً example.com)',
    download: 'دانلود', geoChecking: 'در حال بررسی پایگاه‌های دادهٔ جغرافیایی…', geoDatabases: 'پایگاه‌های دادهٔ جغرافیایی', geoLabel: 'دادهٔ جغرافیایی', geoReady: 'آماده', geoRequired: 'دادهٔ جغرافیایی لازم است',
    geoRequiredMissing: 'دادهٔ جغرافیایی موجود نیست: {missing}', geoStatusFailed: 'خواندن وضعیت دادهٔ جغرافیایی ممکن نشد', geoUpdateFailed: 'به‌روزرسانی دادهٔ جغرافیایی ناموفق بود', globalProxy: 'سراسری',
    globalSubtitle: 'همهٔ ترافیک از VPN عبور می‌کند', hiddenFallback: 'قوانین پنهان‌اند', ipCidr: 'IP / CIDR', ipCidrLabel: 'IP یا CIDR (مثلاً 10.0.0.0/8)', loadingTemplates: 'در حال بارگذاری الگوها…',
    localDescription: 'قوانین خودتان روی این دستگاه', localName: 'قوانین محلی', modeLabel: 'حالت', noCustomRules: 'قانون سفارشی‌ای نیست', noTemplates: 'الگویی نیست', recommended: 'پیشنهادی',
    ruleMode: 'قوانین', ruleType: 'نوع قانون', rulesSubtitle: 'ترافیک از الگوی انتخاب‌شده پیروی می‌کند', saveFailed: 'ذخیرهٔ مسیریابی ممکن نشد', templates: 'الگوها', typeDomain: 'دامنه', typeIP: 'IP',
    typeNetwork: 'شبکه', typePort: 'درگاه', typeRule: 'قانون', update: 'به‌روزرسانی', updating: 'در حال به‌روزرسانی…',
  },
  subscription: {
    activeBody: 'شما عضو {plan} هستید', activeTitle: 'عضویت فعال است', body: 'مسیرهای سریع‌تر در همهٔ مناطق، بدون محدودیت.', browserFailed: 'باز کردن مرورگر ممکن نشد', checkNow: 'اکنون بررسی کن',
    checkoutFailed: 'پرداخت ناموفق بود. بعداً تلاش کنید.', checkoutOpened: 'صفحهٔ پرداخت در مرورگر شما باز شد', checkoutUnavailable: 'پرداخت اکنون در دسترس نیست', confirmed: 'پرداخت تأیید شد',
    contextOnboarding: 'با VIP شروع کنید', contextPromoExpired: 'پیشنهاد ویژهٔ شما تمام شد', contextTrafficExhausted: 'حجم رایگان شما تمام شده است', copyLink: 'کپی پیوند', emailSupport: 'ایمیل به پشتیبانی',
    emptyBody: 'اکنون طرحی در دسترس نیست.', emptyTitle: 'طرحی نیست', existing: 'این طرح را از قبل دارید', fixedTerm: 'مدت ثابت', inProgress: 'پرداخت در جریان است', linkCopied: 'پیوند کپی شد',
    loadFailed: 'بارگذاری طرح‌ها ممکن نشد', loadingBody: 'در حال دریافت طرح‌ها', loadingTitle: 'در حال بارگذاری…', monthlyAnchor: 'ماهانه {price}، {percent}٪ صرفه‌جویی', needEmail: 'پیش از پرداخت یک ایمیل متصل کنید',
    notCompleted: 'پرداخت کامل نشد', oneTime: 'یک‌باره', openingCheckout: 'در حال باز کردن صفحهٔ پرداخت…', overlap: 'این طرح با عضویت فعلی شما هم‌پوشانی دارد', perDays: 'هر {days} روز',
    perMonth: 'ماهانه', perMonths: 'هر {months} ماه', perYear: 'سالانه', popular: 'محبوب', portalFailed: 'باز کردن درگاه مشتری ممکن نشد', processing: 'در حال پردازش پرداخت…',
    processingLater: 'پرداخت در حال پردازش است؛ بعداً بررسی کنید.', recurring: 'تمدید خودکار', refreshFailed: 'تازه‌سازی وضعیت پرداخت ممکن نشد', refreshPending: 'هنوز منتظر پرداخت هستیم', refreshStatus: 'تازه‌سازی وضعیت',
    refreshSuccess: 'عضویت به‌روزرسانی شد', renewalFailed: 'تمدید ناموفق بود. روش پرداخت را به‌روزرسانی کنید.', stabilityBenefit: 'مسیرهای پایدارتر', storeCheckoutUnavailable: 'پرداخت از فروشگاه روی این دستگاه در دسترس نیست', title: 'انتخاب طرح',
  },
};

export const trLists: Groups = {
  // Names equal to the English ones (Hong Kong, Singapore) are left out: the region list names them.
  country: {
    AU: 'Avustralya', CA: 'Kanada', DE: 'Almanya', FR: 'Fransa', GB: 'Birleşik Krallık', IE: 'İrlanda', IN: 'Hindistan', JP: 'Japonya', KR: 'Güney Kore',
    NL: 'Hollanda', SE: 'İsveç', TW: 'Tayvan', UK: 'Birleşik Krallık', US: 'Amerika Birleşik Devletleri', unknown: 'Bilinmeyen bölge',
  },
  servers: {
    bestLocation: 'En iyi konum', bestSubtitle: 'Sizin için en hızlı sunucu', clearRecent: 'Son kullanılanları temizle', clearSearch: 'Aramayı temizle', continueFree: 'Ücretsiz devam et', emptyFavorites: 'Henüz favori yok',
    emptyLoadingBody: 'Sunucular getiriliyor', emptyLoadingTitle: 'Sunucular yükleniyor…', emptyRecent: 'Son kullanılan sunucu yok', emptySearchBody: 'Başka bir ad veya ülke deneyin', emptySearchTitle: 'Sonuç yok',
    emptyTitle: 'Kullanılabilir sunucu yok', favorites: 'Favoriler', filterAll: 'Tümü', filterFavorites: 'Favoriler', filterFree: 'Ücretsiz', filterPro: 'VIP', filterRecent: 'Son', freeCountry: 'Ücretsiz',
    lockedBody: '{server} VIP üyeler içindir.', lockedBodyCount: '{count} VIP konum daha', lockedTitle: 'VIP sunucu', lockedTitleNamed: '{node} için VIP gerekli', noFreeCountry: 'Bu ücretsiz konum şu anda kullanılamıyor',
    noticeDefault: 'Sunucu duyurusu', offline: 'Çevrimdışı', quickConnect: 'Hızlı bağlan', recent: 'Son', recentConnected: 'Son bağlanılan', refresh: 'Yenile', search: 'Sunucu ara',
    searchResults: 'Arama sonuçları', sectionFree: 'Ücretsiz', sectionLegacy: 'Diğer', sectionVip: 'VIP', sharedBadge: 'Paylaşımlı', sharedOnlyBody: 'Hesabınız yalnızca paylaşımlı ücretsiz düğümleri kullanabilir.',
    sharedOnlyTitle: 'Yalnızca paylaşımlı düğümler', updateFailed: 'Sunucu listesi güncellenemedi', upgradeAction: 'Yükselt', upgradeBody: 'VIP ile tüm konumların kilidini açın.', upgradeTitle: 'VIP edinin',
  },
  routing: {
    action: 'Eylem', actionBlock: 'Engelle', actionDirect: 'Doğrudan', actionProxy: 'Proxy', add: 'Ekle', addRule: 'Kural ekle', adding: 'Ekleniyor…', autoSavedHint: 'Değişiklikler otomatik kaydedilir',
    customRules: 'Özel kurallar', deleteRule: 'Kuralı sil', directOnly: 'Yalnızca doğrudan', directSubtitle: "Trafik VPN'i kullanmaz", domain: 'Alan adı', domainLabel: 'Alan adı (ör. example.com)',
    download: 'İndir', geoChecking: 'Coğrafi veritabanları denetleniyor…', geoDatabases: 'Coğrafi veritabanları', geoLabel: 'Coğrafi veri', geoReady: 'Hazır', geoRequired: 'Coğrafi veri gerekli',
    geoRequiredMissing: 'Eksik coğrafi veri: {missing}', geoStatusFailed: 'Coğrafi veri durumu okunamadı', geoUpdateFailed: 'Coğrafi veri güncellemesi başarısız', globalProxy: 'Genel',
    globalSubtitle: "Tüm trafik VPN'i kullanır", hiddenFallback: 'Kurallar gizli', ipCidr: 'IP / CIDR', ipCidrLabel: 'IP veya CIDR (ör. 10.0.0.0/8)', loadingTemplates: 'Şablonlar yükleniyor…',
    localDescription: 'Bu cihazdaki kendi kurallarınız', localName: 'Yerel kurallar', modeLabel: 'Mod', noCustomRules: 'Özel kural yok', noTemplates: 'Şablon yok', recommended: 'Önerilen',
    ruleMode: 'Kurallar', ruleType: 'Kural türü', rulesSubtitle: 'Trafik seçilen şablonu izler', saveFailed: 'Yönlendirme kaydedilemedi', templates: 'Şablonlar', typeDomain: 'Alan adı', typeIP: 'IP',
    typeNetwork: 'Ağ', typePort: 'Bağlantı noktası', typeRule: 'Kural', update: 'Güncelle', updating: 'Güncelleniyor…',
  },
  subscription: {
    activeBody: '{plan} üyesisiniz', activeTitle: 'Üyelik etkin', body: 'Her bölgede daha hızlı rotalar, sınırsız.', browserFailed: 'Tarayıcı açılamadı', checkNow: 'Şimdi denetle',
    checkoutFailed: 'Ödeme başarısız. Daha sonra deneyin.', checkoutOpened: 'Ödeme sayfası tarayıcınızda açıldı', checkoutUnavailable: 'Ödeme şu anda kullanılamıyor', confirmed: 'Ödeme onaylandı',
    contextOnboarding: 'VIP ile başlayın', contextPromoExpired: 'Kampanyanız sona erdi', contextTrafficExhausted: 'Ücretsiz trafiğiniz bitti', copyLink: 'Bağlantıyı kopyala', emailSupport: 'Desteğe e-posta gönder',
    emptyBody: 'Şu anda kullanılabilir plan yok.', emptyTitle: 'Plan yok', existing: 'Bu plana zaten sahipsiniz', fixedTerm: 'Sabit süreli', inProgress: 'Ödeme sürüyor', linkCopied: 'Bağlantı kopyalandı',
    loadFailed: 'Planlar yüklenemedi', loadingBody: 'Planlar getiriliyor', loadingTitle: 'Yükleniyor…', monthlyAnchor: 'Aylık {price}, %{percent} tasarruf', needEmail: 'Ödemeden önce bir e-posta bağlayın',
    notCompleted: 'Ödeme tamamlanmadı', oneTime: 'Tek seferlik', openingCheckout: 'Ödeme sayfası açılıyor…', overlap: 'Bu plan mevcut üyeliğinizle çakışıyor', perDays: '{days} günde bir',
    perMonth: 'aylık', perMonths: '{months} ayda bir', perYear: 'yıllık', popular: 'Popüler', portalFailed: 'Müşteri portalı açılamadı', processing: 'Ödeme işleniyor…',
    processingLater: 'Ödeme işleniyor; daha sonra tekrar bakın.', recurring: 'Otomatik yenilenir', refreshFailed: 'Ödeme durumu yenilenemedi', refreshPending: 'Ödeme hâlâ bekleniyor', refreshStatus: 'Durumu yenile',
    refreshSuccess: 'Üyelik güncellendi', renewalFailed: 'Yenileme başarısız. Ödeme yönteminizi güncelleyin.', stabilityBenefit: 'Daha kararlı rotalar', storeCheckoutUnavailable: 'Mağaza ödemesi bu cihazda kullanılamıyor', title: 'Plan seçin',
  },
};
