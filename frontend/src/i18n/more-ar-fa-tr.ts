// Arabic, Persian and Turkish for the smaller groups of the main table: prompts, sign-in,
// password, devices, messages, codes and quota reminders.
import type { Group } from './table';

type Groups = Record<string, Group>;

export const arMore: Groups = {
  auto: { accept: 'تشغيل الاختيار التلقائي', choose: 'اختر خادمًا', label: 'تلقائي', promptBody: 'لا يمكن الاتصال بهذا المسار الآن. شغّل الاختيار التلقائي وسنجد لك مسارًا متاحًا.', promptTitle: 'اتصال غير مستقر', recommended: 'موصى به', selecting: 'جارٍ اختيار أفضل مسار…', subtitle: 'أسرع مسار متاح' },
  delete: { body: 'ستتم إزالة حسابك وأجهزتك وعضويتك. لا يمكن التراجع عن ذلك.', deleting: 'جارٍ الحذف…', title: 'حذف الحساب؟' },
  dns: { default: 'افتراضي' },
  probe: { chooseOther: 'اختر خادمًا آخر', otherVpn: 'يبدو أن شبكة VPN أخرى تعمل. افصلها وحاول مرة أخرى.', retry: 'حاول مرة أخرى', title: 'تمت تجربة {count} عقدة تلقائيًا؛ المسار من شبكتك إلى هذه العقد غير مستقر.' },
  progress: { configuring: 'جارٍ التحضير…', connecting: 'جارٍ الاتصال…', probing: 'جارٍ فحص المسار…', switching: 'جارٍ تبديل المسار…' },
  protocol: { auto: 'تلقائي' },
  quotaReminder: { body: 'تتجدد بياناتك المجانية في الدورة التالية.', bodyUpgrade: 'رقِّ إلى VIP لبيانات غير محدودة.', title80: 'تم استخدام 80% من البيانات المجانية', title90: 'البيانات المجانية على وشك النفاد', upgrade: 'ترقية' },
  modal: { changePassword: 'تغيير كلمة المرور', close: 'إغلاق', debug: 'التصحيح', deleteAccount: 'حذف الحساب', devices: 'الأجهزة', dns: 'DNS', language: 'اللغة', login: 'تسجيل الدخول', notifications: 'الرسائل', protocol: 'البروتوكول', redeem: 'استرداد رمز', routing: 'التوجيه', subscription: 'الخطط' },
  password: { confirm: 'تأكيد كلمة المرور', mismatch: 'كلمتا المرور غير متطابقتين', new: 'كلمة مرور جديدة', update: 'تحديث كلمة المرور', updateFailed: 'تعذّر تحديث كلمة المرور', updating: 'جارٍ التحديث…' },
  redeem: { action: 'استرداد', code: 'الرمز', empty: 'أدخل رمزًا', failed: 'تعذّر استرداد الرمز', redeeming: 'جارٍ الاسترداد…', successPlan: 'تم الاسترداد: {plan}' },
  login: { code: 'الرمز', codeHelp: 'أدخل الرمز المكوّن من 6 أرقام الذي أرسلناه إلى بريدك', codePlaceholder: 'رمز من 6 أرقام', codeSent: 'تم إرسال الرمز', failed: 'فشل تسجيل الدخول. حاول مرة أخرى.', invalidCode: 'الرمز خاطئ أو منتهي الصلاحية', mergePending: 'جارٍ دمج بيانات الضيف…', resend: 'إعادة إرسال الرمز', resendIn: 'إعادة الإرسال بعد {seconds} ث', sendCode: 'إرسال الرمز', verifyBind: 'تحقق واربط' },
  notifications: { emptyBody: 'تظهر الرسائل الجديدة هنا.', emptyTitle: 'لا توجد رسائل', failedTitle: 'تعذّر تحميل الرسائل', loadFailed: 'فشل التحميل', loadMore: 'تحميل المزيد', loadingBody: 'جارٍ جلب رسائلك', loadingMore: 'جارٍ تحميل المزيد…', loadingTitle: 'جارٍ التحميل…', markAllRead: 'تعليم الكل كمقروء', openAction: 'فتح', unread: '{count} غير مقروءة' },
  devices: { currentCannotRemove: 'لا يمكن إزالة هذا الجهاز من هنا', emptyBody: 'تظهر هنا الأجهزة التي تسجّل الدخول عليها.', emptyTitle: 'لا توجد أجهزة', failedTitle: 'تعذّر تحميل الأجهزة', limitHint: '{count} من {limit} أجهزة مستخدمة', loadingBody: 'جارٍ جلب أجهزتك', loadingTitle: 'جارٍ التحميل…', name: 'اسم الجهاز', removeConfirm: 'إزالة {name}؟', renameFailed: 'تعذّرت إعادة تسمية الجهاز', title: 'الأجهزة' },
  referral: { bind: 'ربط', bindLabel: 'رمز دعوة صديق', bound: 'تم ربط رمز الدعوة', claim: 'استلام', claimed: 'تم الاستلام', code: 'رمز دعوتك', completed: 'انضم {count} من الأصدقاء', failed: 'حدث خطأ في الدعوات', link: 'رابط الدعوة', milestones: 'المكافآت', title: 'دعوة الأصدقاء', unavailable: 'الدعوات غير متاحة الآن' },
};

export const faMore: Groups = {
  auto: { accept: 'روشن کردن انتخاب خودکار', choose: 'انتخاب سرور', label: 'خودکار', promptBody: 'اکنون اتصال به این مسیر ممکن نیست. انتخاب خودکار را روشن کنید تا مسیری در دسترس برایتان پیدا کنیم.', promptTitle: 'اتصال ناپایدار', recommended: 'پیشنهادی', selecting: 'در حال انتخاب بهترین مسیر…', subtitle: 'سریع‌ترین مسیر در دسترس' },
  delete: { body: 'حساب، دستگاه‌ها و عضویت شما حذف می‌شوند. این کار برگشت‌پذیر نیست.', deleting: 'در حال حذف…', title: 'حساب حذف شود؟' },
  dns: { default: 'پیش‌فرض' },
  probe: { chooseOther: 'انتخاب سرور دیگر', otherVpn: 'به نظر می‌رسد VPN دیگری در حال اجراست. آن را قطع کنید و دوباره تلاش کنید.', retry: 'تلاش دوباره', title: '{count} گره به‌طور خودکار امتحان شد؛ مسیر شبکهٔ شما به این گره‌ها ناپایدار است.' },
  progress: { configuring: 'در حال آماده‌سازی…', connecting: 'در حال اتصال…', probing: 'در حال بررسی مسیر…', switching: 'در حال تغییر مسیر…' },
  protocol: { auto: 'خودکار' },
  quotaReminder: { body: 'حجم رایگان شما در دورهٔ بعد تازه می‌شود.', bodyUpgrade: 'برای حجم نامحدود به VIP ارتقا دهید.', title80: '۸۰٪ از حجم رایگان مصرف شد', title90: 'حجم رایگان تقریباً تمام شده است', upgrade: 'ارتقا' },
  modal: { changePassword: 'تغییر گذرواژه', close: 'بستن', debug: 'اشکال‌زدایی', deleteAccount: 'حذف حساب', devices: 'دستگاه‌ها', dns: 'DNS', language: 'زبان', login: 'ورود', notifications: 'پیام‌ها', protocol: 'پروتکل', redeem: 'ثبت کد', routing: 'مسیریابی', subscription: 'طرح‌ها' },
  password: { confirm: 'تکرار گذرواژه', mismatch: 'گذرواژه‌ها یکسان نیستند', new: 'گذرواژهٔ جدید', update: 'به‌روزرسانی گذرواژه', updateFailed: 'به‌روزرسانی گذرواژه ممکن نشد', updating: 'در حال به‌روزرسانی…' },
  redeem: { action: 'ثبت', code: 'کد', empty: 'یک کد وارد کنید', failed: 'ثبت کد ممکن نشد', redeeming: 'در حال ثبت…', successPlan: 'ثبت شد: {plan}' },
  login: { code: 'کد', codeHelp: 'کد ۶ رقمی ارسال‌شده به ایمیلتان را وارد کنید', codePlaceholder: 'کد ۶ رقمی', codeSent: 'کد ارسال شد', failed: 'ورود ناموفق بود. دوباره تلاش کنید.', invalidCode: 'کد نادرست یا منقضی است', mergePending: 'در حال ادغام داده‌های مهمان…', resend: 'ارسال دوبارهٔ کد', resendIn: 'ارسال دوباره تا {seconds} ثانیه دیگر', sendCode: 'ارسال کد', verifyBind: 'تأیید و اتصال' },
  notifications: { emptyBody: 'پیام‌های جدید اینجا نمایش داده می‌شوند.', emptyTitle: 'پیامی نیست', failedTitle: 'بارگذاری پیام‌ها ممکن نشد', loadFailed: 'بارگذاری ناموفق بود', loadMore: 'بیشتر', loadingBody: 'در حال دریافت پیام‌ها', loadingMore: 'در حال بارگذاری بیشتر…', loadingTitle: 'در حال بارگذاری…', markAllRead: 'علامت‌گذاری همه به‌عنوان خوانده‌شده', openAction: 'باز کردن', unread: '{count} خوانده‌نشده' },
  devices: { currentCannotRemove: 'این دستگاه را نمی‌توان از اینجا حذف کرد', emptyBody: 'دستگاه‌هایی که با آن‌ها وارد می‌شوید اینجا نمایش داده می‌شوند.', emptyTitle: 'دستگاهی نیست', failedTitle: 'بارگذاری دستگاه‌ها ممکن نشد', limitHint: '{count} از {limit} دستگاه در حال استفاده', loadingBody: 'در حال دریافت دستگاه‌ها', loadingTitle: 'در حال بارگذاری…', name: 'نام دستگاه', removeConfirm: '{name} حذف شود؟', renameFailed: 'تغییر نام دستگاه ممکن نشد', title: 'دستگاه‌ها' },
  referral: { bind: 'اتصال', bindLabel: 'کد دعوت دوست', bound: 'کد دعوت متصل شد', claim: 'دریافت', claimed: 'دریافت شد', code: 'کد دعوت شما', completed: '{count} دوست پیوستند', failed: 'در دعوت‌ها مشکلی پیش آمد', link: 'پیوند دعوت', milestones: 'پاداش‌ها', title: 'دعوت از دوستان', unavailable: 'دعوت اکنون در دسترس نیست' },
};

export const trMore: Groups = {
  auto: { accept: 'Otomatik seçimi aç', choose: 'Sunucu seç', label: 'Otomatik', promptBody: 'Bu rotaya şu anda bağlanılamıyor. Otomatik seçimi açın, size kullanılabilir bir rota bulalım.', promptTitle: 'Kararsız bağlantı', recommended: 'Önerilen', selecting: 'En iyi rota seçiliyor…', subtitle: 'En hızlı kullanılabilir rota' },
  delete: { body: 'Hesabınız, cihazlarınız ve üyeliğiniz kaldırılacak. Bu işlem geri alınamaz.', deleting: 'Siliniyor…', title: 'Hesap silinsin mi?' },
  dns: { default: 'Varsayılan' },
  probe: { chooseOther: 'Başka bir sunucu seç', otherVpn: 'Başka bir VPN çalışıyor gibi görünüyor. Bağlantısını kesip tekrar deneyin.', retry: 'Tekrar dene', title: '{count} düğüm otomatik olarak denendi; ağınızdan bu düğümlere giden rota kararsız.' },
  progress: { configuring: 'Hazırlanıyor…', connecting: 'Bağlanıyor…', probing: 'Rota denetleniyor…', switching: 'Rota değiştiriliyor…' },
  protocol: { auto: 'Otomatik' },
  quotaReminder: { body: 'Ücretsiz trafiğiniz bir sonraki dönemde sıfırlanır.', bodyUpgrade: "Sınırsız trafik için VIP'e yükseltin.", title80: 'Ücretsiz trafiğin %80’i kullanıldı', title90: 'Ücretsiz trafik bitmek üzere', upgrade: 'Yükselt' },
  modal: { changePassword: 'Parolayı değiştir', close: 'Kapat', debug: 'Hata ayıklama', deleteAccount: 'Hesabı sil', devices: 'Cihazlar', dns: 'DNS', language: 'Dil', login: 'Giriş yap', notifications: 'Mesajlar', protocol: 'Protokol', redeem: 'Kod kullan', routing: 'Yönlendirme', subscription: 'Planlar' },
  password: { confirm: 'Parolayı onayla', mismatch: 'Parolalar eşleşmiyor', new: 'Yeni parola', update: 'Parolayı güncelle', updateFailed: 'Parola güncellenemedi', updating: 'Güncelleniyor…' },
  redeem: { action: 'Kullan', code: 'Kod', empty: 'Bir kod girin', failed: 'Kod kullanılamadı', redeeming: 'Kullanılıyor…', successPlan: 'Kullanıldı: {plan}' },
  login: { code: 'Kod', codeHelp: 'E-postanıza gönderdiğimiz 6 haneli kodu girin', codePlaceholder: '6 haneli kod', codeSent: 'Kod gönderildi', failed: 'Giriş başarısız. Tekrar deneyin.', invalidCode: 'Kod yanlış veya süresi dolmuş', mergePending: 'Misafir verileriniz birleştiriliyor…', resend: 'Kodu yeniden gönder', resendIn: '{seconds} sn sonra yeniden gönder', sendCode: 'Kod gönder', verifyBind: 'Doğrula ve bağla' },
  notifications: { emptyBody: 'Yeni mesajlar burada görünür.', emptyTitle: 'Mesaj yok', failedTitle: 'Mesajlar yüklenemedi', loadFailed: 'Yükleme başarısız', loadMore: 'Daha fazla yükle', loadingBody: 'Mesajlarınız getiriliyor', loadingMore: 'Daha fazlası yükleniyor…', loadingTitle: 'Yükleniyor…', markAllRead: 'Tümünü okundu işaretle', openAction: 'Aç', unread: '{count} okunmamış' },
  devices: { currentCannotRemove: 'Bu cihaz buradan kaldırılamaz', emptyBody: 'Giriş yaptığınız cihazlar burada görünür.', emptyTitle: 'Cihaz yok', failedTitle: 'Cihazlar yüklenemedi', limitHint: '{limit} cihazdan {count} tanesi kullanımda', loadingBody: 'Cihazlarınız getiriliyor', loadingTitle: 'Yükleniyor…', name: 'Cihaz adı', removeConfirm: '{name} kaldırılsın mı?', renameFailed: 'Cihaz yeniden adlandırılamadı', title: 'Cihazlar' },
  referral: { bind: 'Bağla', bindLabel: 'Arkadaşınızın davet kodu', bound: 'Davet kodu bağlandı', claim: 'Al', claimed: 'Alındı', code: 'Davet kodunuz', completed: '{count} arkadaş katıldı', failed: 'Davetlerde bir sorun oluştu', link: 'Davet bağlantısı', milestones: 'Ödüller', title: 'Arkadaşlarını davet et', unavailable: 'Davetler şu anda kullanılamıyor' },
};
