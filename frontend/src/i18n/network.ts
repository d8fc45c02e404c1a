// Titles and bodies of the presentable network codes, and the two small tables
// that stand outside the main one: routing status notes and the Linux repair text.
import type { NetworkCode } from '../lib/apperror';

type Row = { title: string; body: string };
type Rows = Record<NetworkCode, Row>;

const en: Rows = {
  N1: { title: 'No internet connection', body: "Your device is offline. Check Wi-Fi or mobile data. We'll retry automatically when you're back online." },
  N2: { title: 'This network has no internet access', body: "You're connected, but the network isn't reaching the internet. On hotel or airport Wi-Fi, sign in through the browser first." },
  N3: { title: "Can't reach our service right now", body: "Your internet works, but our service isn't reachable from this network. We're trying other routes — you can also switch networks (e.g. to mobile data) and retry." },
  N4: { title: 'Slow connection', body: 'The request timed out on this network. Try again or switch networks.' },
  T1: { title: 'Check your device date and time', body: "Your device's date or time is wrong, so we can't make a secure connection to Zelmar. Turn on automatic date and time in Settings, then try again." },
  S2: { title: 'Service is busy', body: 'Please try again shortly. Your account and settings are safe.' },
  V2: { title: 'Network lost', body: 'Your device lost its connection, so the VPN is paused. It will reconnect automatically when the network returns.' },
  A1: { title: 'Something went wrong', body: 'Please retry. If it keeps happening, export diagnostic logs from Settings and send them to us.' },
};

const zh: Rows = {
  N1: { title: '无网络连接', body: '你的设备已离线。请检查 Wi-Fi 或移动数据。恢复联网后我们会自动重试。' },
  N2: { title: '此网络无法访问互联网', body: '你已连接网络，但无法访问互联网。在酒店或机场 Wi-Fi 下，请先通过浏览器登录。' },
  N3: { title: '暂时无法连接我们的服务', body: '你的网络正常，但从此网络无法访问我们的服务。我们正在尝试其他线路——你也可以切换网络（例如移动数据）后重试。' },
  N4: { title: '网络较慢', body: '请求在此网络上超时。请重试或切换网络。' },
  T1: { title: '请检查设备的日期和时间', body: '你的设备日期或时间不正确，无法与 Zelmar 建立安全连接。请在设置中开启自动设置日期和时间，然后重试。' },
  S2: { title: '服务繁忙', body: '请稍后再试。你的账户和设置是安全的。' },
  V2: { title: '网络已断开', body: '你的设备失去了网络连接，VPN 已暂停。网络恢复后将自动重新连接。' },
  A1: { title: '出了点问题', body: '请重试。如果问题持续出现，请在设置中导出诊断日志并发送给我们。' },
};

const ar: Rows = {
  N1: { title: 'لا يوجد اتصال بالإنترنت', body: 'جهازك غير متصل. تحقق من Wi-Fi أو بيانات الجوال. سنعيد المحاولة تلقائيًا عند عودة الاتصال.' },
  N2: { title: 'هذه الشبكة لا تصل إلى الإنترنت', body: 'أنت متصل، لكن الشبكة لا تصل إلى الإنترنت. على شبكة Wi-Fi في فندق أو مطار، سجّل الدخول عبر المتصفح أولًا.' },
  N3: { title: 'تعذّر الوصول إلى خدمتنا الآن', body: 'الإنترنت لديك يعمل، لكن خدمتنا غير قابلة للوصول من هذه الشبكة. نجرب مسارات أخرى — يمكنك أيضًا تبديل الشبكة (مثل بيانات الجوال) وإعادة المحاولة.' },
  N4: { title: 'اتصال بطيء', body: 'انتهت مهلة الطلب على هذه الشبكة. حاول مرة أخرى أو بدّل الشبكة.' },
  T1: { title: 'تحقق من تاريخ ووقت جهازك', body: 'تاريخ أو وقت جهازك غير صحيح، لذا لا يمكننا إنشاء اتصال آمن بـ Zelmar. فعّل التاريخ والوقت التلقائيين في الإعدادات ثم حاول مرة أخرى.' },
  S2: { title: 'الخدمة مشغولة', body: 'يرجى المحاولة بعد قليل. حسابك وإعداداتك في أمان.' },
  V2: { title: 'انقطعت الشبكة', body: 'فقد جهازك اتصاله، لذا تم إيقاف VPN مؤقتًا. سيعاد الاتصال تلقائيًا عند عودة الشبكة.' },
  A1: { title: 'حدث خطأ ما', body: 'يرجى إعادة المحاولة. إذا تكرر ذلك، صدّر سجلات التشخيص من الإعدادات وأرسلها إلينا.' },
};

const fa: Rows = {
  N1: { title: 'اتصال اینترنت وجود ندارد', body: 'دستگاه شما آفلاین است. Wi-Fi یا دادهٔ همراه را بررسی کنید. وقتی دوباره آنلاین شوید به‌طور خودکار تلاش می‌کنیم.' },
  N2: { title: 'این شبکه به اینترنت دسترسی ندارد', body: 'شما متصل هستید، اما شبکه به اینترنت نمی‌رسد. در Wi-Fi هتل یا فرودگاه ابتدا از طریق مرورگر وارد شوید.' },
  N3: { title: 'اکنون دسترسی به سرویس ما ممکن نیست', body: 'اینترنت شما کار می‌کند، اما سرویس ما از این شبکه در دسترس نیست. مسیرهای دیگر را امتحان می‌کنیم — می‌توانید شبکه را هم عوض کنید (مثلاً به دادهٔ همراه) و دوباره تلاش کنید.' },
  N4: { title: 'اتصال کند', body: 'زمان درخواست در این شبکه به پایان رسید. دوباره تلاش کنید یا شبکه را عوض کنید.' },
  T1: { title: 'تاریخ و ساعت دستگاه را بررسی کنید', body: 'تاریخ یا ساعت دستگاه شما نادرست است، بنابراین نمی‌توانیم اتصال امن با Zelmar برقرار کنیم. تاریخ و ساعت خودکار را در تنظیمات روشن کنید و دوباره تلاش کنید.' },
  S2: { title: 'سرویس شلوغ است', body: 'لطفاً کمی بعد دوباره تلاش کنید. حساب و تنظیمات شما امن است.' },
  V2: { title: 'شبکه قطع شد', body: 'اتصال دستگاه شما قطع شد، بنابراین VPN متوقف شده است. با بازگشت شبکه به‌طور خودکار دوباره وصل می‌شود.' },
  A1: { title: 'مشکلی پیش آمد', body: 'لطفاً دوباره تلاش کنید. اگر تکرار شد، گزارش‌های عیب‌یابی را از تنظیمات خروجی بگیرید و برای ما بفرستید.' },
};

const tr: Rows = {
  N1: { title: 'İnternet bağlantısı yok', body: 'Cihazınız çevrimdışı. Wi-Fi veya mobil veriyi kontrol edin. Yeniden çevrimiçi olduğunuzda otomatik olarak yeniden deneyeceğiz.' },
  N2: { title: 'Bu ağın internet erişimi yok', body: 'Bağlısınız, ancak ağ internete ulaşamıyor. Otel veya havalimanı Wi-Fi ağında önce tarayıcıdan giriş yapın.' },
  N3: { title: 'Şu anda hizmetimize ulaşılamıyor', body: 'İnternetiniz çalışıyor, ancak hizmetimize bu ağdan ulaşılamıyor. Başka rotaları deniyoruz — ağ değiştirip (ör. mobil veriye) yeniden de deneyebilirsiniz.' },
  N4: { title: 'Yavaş bağlantı', body: 'İstek bu ağda zaman aşımına uğradı. Tekrar deneyin veya ağ değiştirin.' },
  T1: { title: 'Cihazınızın tarih ve saatini kontrol edin', body: "Cihazınızın tarihi veya saati yanlış, bu yüzden Zelmar'a güvenli bağlantı kuramıyoruz. Ayarlar'da otomatik tarih ve saati açıp tekrar deneyin." },
  S2: { title: 'Hizmet yoğun', body: 'Lütfen kısa süre sonra tekrar deneyin. Hesabınız ve ayarlarınız güvende.' },
  V2: { title: 'Ağ kesildi', body: 'Cihazınızın bağlantısı kesildi, bu yüzden VPN duraklatıldı. Ağ geri geldiğinde otomatik olarak yeniden bağlanacak.' },
  A1: { title: 'Bir şeyler ters gitti', body: "Lütfen yeniden deneyin. Devam ederse Ayarlar'dan tanılama günlüklerini dışa aktarıp bize gönderin." },
};

export const NETWORK_TEXTS: Record<string, Rows> = { en, 'zh-Hans': zh, ar, fa, tr };

/** Arabic, Persian and Turkish take their own row, "zh-Hans" the Chinese one, anything else English. */
export function networkRow(code: NetworkCode, language: string): Row {
  const rows = language === 'ar' || language === 'fa' || language === 'tr' || language === 'zh-Hans' ? NETWORK_TEXTS[language] : en;
  return rows[code];
}

export const ROUTING_STATUS: Record<string, Record<string, string>> = {
  en: {
    pending: 'Not applied. The current connection keeps its previous configuration.',
    failed: 'The new rules failed validation and were not applied. The current connection keeps its previous configuration.',
    actual: 'Currently active', unknown: 'No confirmed running configuration', disabled: 'Rules are unavailable. Global mode is selected.',
    fallback: 'The previous template is unavailable. China Direct is selected.', recommended: 'Recommended',
  },
  'zh-Hans': {
    pending: '未应用。当前连接保持原有配置。', failed: '新规则未通过校验，未被应用。当前连接保持原有配置。', actual: '当前生效', unknown: '没有已确认的运行配置',
    disabled: '规则不可用，已选择全局模式。', fallback: '之前的模板不可用，已选择中国直连。', recommended: '推荐',
  },
  ar: {
    pending: 'لم يُطبَّق. يحتفظ الاتصال الحالي بإعداداته السابقة.', failed: 'فشلت القواعد الجديدة في التحقق ولم تُطبَّق. يحتفظ الاتصال الحالي بإعداداته السابقة.',
    actual: 'نشط حاليًا', unknown: 'لا توجد إعدادات تشغيل مؤكدة', disabled: 'القواعد غير متاحة. تم اختيار الوضع العام.',
    fallback: 'القالب السابق غير متاح. تم اختيار الاتصال المباشر للصين.', recommended: 'موصى به',
  },
  fa: {
    pending: 'اعمال نشد. اتصال فعلی پیکربندی قبلی خود را حفظ می‌کند.', failed: 'قوانین جدید در اعتبارسنجی رد شدند و اعمال نشدند. اتصال فعلی پیکربندی قبلی خود را حفظ می‌کند.',
    actual: 'اکنون فعال', unknown: 'پیکربندی در حال اجرای تأییدشده‌ای وجود ندارد', disabled: 'قوانین در دسترس نیستند. حالت سراسری انتخاب شد.',
    fallback: 'الگوی قبلی در دسترس نیست. مستقیم چین انتخاب شد.', recommended: 'پیشنهادی',
  },
  tr: {
    pending: 'Uygulanmadı. Mevcut bağlantı önceki yapılandırmasını korur.', failed: 'Yeni kurallar doğrulamadan geçemedi ve uygulanmadı. Mevcut bağlantı önceki yapılandırmasını korur.',
    actual: 'Şu anda etkin', unknown: 'Onaylanmış çalışan yapılandırma yok', disabled: 'Kurallar kullanılamıyor. Genel mod seçildi.',
    fallback: 'Önceki şablon kullanılamıyor. Çin Doğrudan seçildi.', recommended: 'Önerilen',
  },
};

export const LINUX_REPAIR_BODY: Record<string, string> = {
  en: 'Select Repair and approve the administrator prompt to install the background service. If you installed the .deb package, run sudo systemctl start zelmar-tavrod in a terminal.',
  'zh-Hans': '点击“修复”并批准管理员提示以安装后台服务。如果你安装的是 .deb 软件包，请在终端中运行 sudo systemctl start zelmar-tavrod。',
  ar: 'اختر «إصلاح» ووافق على طلب المسؤول لتثبيت خدمة الخلفية. إذا ثبّتّ حزمة ⁦.deb⁩، فشغّل ⁦sudo systemctl start zelmar-tavrod⁩ في الطرفية.',
  fa: '«تعمیر» را انتخاب کنید و درخواست مدیر را تأیید کنید تا سرویس پس‌زمینه نصب شود. اگر بستهٔ ⁦.deb⁩ را نصب کرده‌اید، در ترمینال ⁦sudo systemctl start zelmar-tavrod⁩ را اجرا کنید.',
  tr: "Arka plan hizmetini yüklemek için Onar'ı seçin ve yönetici istemini onaylayın. .deb paketini yüklediyseniz bir terminalde sudo systemctl start zelmar-tavrod komutunu çalıştırın.",
};
