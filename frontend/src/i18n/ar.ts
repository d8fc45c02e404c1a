// Arabic texts laid over the English table.
import type { Group } from './table';

export const ar: Record<string, Group> = {
  common: {
    back: 'رجوع', cancel: 'إلغاء', copied: 'تم النسخ', copy: 'نسخ', current: 'الحالي', delete: 'حذف', loading: 'جارٍ التحميل…', ok: 'حسنًا',
    openLink: 'فتح الرابط', retry: 'إعادة المحاولة', save: 'حفظ', saving: 'جارٍ الحفظ…', viewHelp: 'عرض المساعدة',
  },
  connection: {
    blockedLine: 'هذا المسار غير متاح (ربما تعطل المسار أو نفدت بياناتك)', blockedSwitch: 'تبديل المسار', blockedSwitchNote: 'سننقلك إلى مسار متاح.',
    connecting: 'جارٍ الاتصال…', disconnectRetry: 'لم يكتمل قطع الاتصال. يرجى إعادة المحاولة.', disconnectVPN: 'قطع اتصال VPN', disconnecting: 'جارٍ قطع الاتصال…',
    disconnectingDetail: 'جارٍ استعادة إعدادات الشبكة…', failed: 'فشل الاتصال', killSwitchBlocking: 'مفتاح الإيقاف يحظر الوصول إلى الشبكة',
    otherVpnTakeover: 'تولّت شبكة VPN أخرى الاتصال. تم قطع اتصال Zelmar.', protected: 'محمي', reconnect: 'إعادة الاتصال', recoverNetwork: 'استعادة الوصول إلى الشبكة',
    recovering: 'جارٍ استعادة الاتصال…', recoveryFailed: 'تعذّرت استعادة الاتصال', restoreInternet: 'استعادة الإنترنت', stabilityHint: 'الاتصال غير مستقر؟ جرّب الاختيار التلقائي',
    unprotected: 'غير محمي',
  },
  directUpdate: {
    cancel: 'إلغاء', cancelled: 'تم إلغاء التنزيل.', disconnectAndInstall: 'قطع الاتصال والتثبيت', disconnectWarning: 'تثبيت التحديث يقطع اتصال VPN.',
    downloading: 'جارٍ التنزيل… {percent}%', errorLaunch: 'تعذّر تشغيل برنامج التثبيت.', errorNetwork: 'فشل التنزيل. تحقق من الشبكة وأعد المحاولة.',
    errorSource: 'حزمة التحديث ليست من مصدر موثوق.', errorStorage: 'لا توجد مساحة كافية على القرص للتحديث.', errorVerify: 'فشل التحقق من حزمة التحديث.',
    install: 'تثبيت التحديث', installing: 'جارٍ التثبيت…', retry: 'حاول مرة أخرى', start: 'تنزيل التحديث', title: 'تحديث {version}', verifying: 'جارٍ التحقق… {percent}%',
    website: 'فتح الموقع',
  },
  error: {
    connection: 'فشل الاتصال. تحقق من الشبكة أو حاول لاحقًا', deviceLimit: 'تم بلوغ حد الأجهزة. أزل الأجهزة القديمة من الحساب', generic: 'حدث خطأ ما. حاول لاحقًا.',
    rateLimited: 'محاولات كثيرة جدًا. حاول لاحقًا.', sandboxPermission: 'إذن بيئة العزل مفقود: {permission}',
  },
  language: { applyAfterReopen: 'تتغير بعض النصوص بعد إعادة الفتح', arabic: 'العربية', default: 'افتراضي النظام', english: 'English', persian: 'فارسی', turkish: 'Türkçe', zhHans: '简体中文' },
  ladder: {
    failedFree: 'تعذّر الاتصال بمسار مجاني الآن. حاول لاحقًا أو استخدم مسار VIP.', failedGeneric: 'تعذّر الاتصال الآن. حاول لاحقًا.', fairUseBody: 'المسارات المجانية مزدحمة لحسابك الآن.',
    fairUseTitle: 'حد الاستخدام العادل', fairUseUpgrade: 'الترقية إلى VIP', fairUseUseFree: 'متابعة المسارات المجانية', progressBusy: 'الشبكة مزدحمة. ما زلنا نحاول، يرجى الانتظار…',
    progressLast: 'اقتربنا، نجرب آخر المسارات…', progressSearch: 'نبحث لك عن مسار متاح…', progressStart: 'جارٍ الاتصال…', upgradeVip: 'الترقية إلى VIP', vipEntry: 'مسارات VIP تتصل فورًا',
  },
  maintenance: { body: 'نقوم بصيانة الخدمة؛ الاتصالات غير متاحة مؤقتًا. حسابك وإعداداتك لم تتأثر.', title: 'الصيانة جارية' },
  nav: { account: 'الحساب', home: 'الرئيسية', main: 'التنقل الرئيسي', servers: 'الخوادم' },
  networkNotice: { dismiss: 'إغلاق', dismissLabel: 'إغلاق تنبيه الشبكة', exportLogs: 'تصدير السجلات', openDateSettings: 'فتح إعدادات التاريخ والوقت', openLogin: 'فتح صفحة تسجيل الدخول' },
  recoveryLadder: { chooseOther: 'اختر مسارًا آخر', enableAuto: 'تشغيل الاختيار التلقائي', nextRetry: 'المحاولة التالية بعد {seconds} ث', retryNow: 'أعد المحاولة الآن', searching: 'نبحث لك عن مسار متاح', switching: 'هذا المسار غير متاح. نبدّل المسار لك…' },
  serviceRepair: { action: 'إصلاح', body: 'اختر «إصلاح» ووافق على طلب المسؤول لتثبيت خدمة الخلفية.', busy: 'جارٍ الإصلاح…', title: 'خدمة الخلفية لا تعمل' },
  session: {
    continueSameAccount: 'المتابعة بهذا الحساب', emailLoginRequiredBody: 'سجّل الدخول ببريدك الإلكتروني للمتابعة.', emailLoginRequiredTitle: 'تسجيل الدخول مطلوب',
    expiredBody: 'انتهت صلاحية جلستك.', loginRequiredBody: 'سجّل الدخول أو تابع بحساب هذا الجهاز.', loginRequiredTitle: 'تسجيل الدخول إلى Zelmar',
    paymentEmailConfirmedBody: 'تم تأكيد بريد الدفع: {email}', repairFailedBody: 'تعذّر الوصول إلى الخادم بعد عدة محاولات. تحقق من الشبكة وأعد المحاولة.',
    repairFailedTitle: 'تعذّرت استعادة الجلسة', repairingBody: 'فشلت استعادة الجلسة {failures} مرة؛ تتم إعادة المحاولة تلقائيًا.', repairingTitle: 'جارٍ استعادة الجلسة…',
  },
  startup: { openLogs: 'فتح السجلات' },
  status: { connected: 'متصل', disconnected: 'غير متصل' },
  toast: {
    accessDenied: 'لا يمكن لحسابك الاتصال بهذه العقدة الآن.', accountDeleted: 'تم حذف الحساب', blockedSwitched: 'المسار الأصلي غير متاح. تم التبديل إلى {node}',
    bootstrapFailed: 'فشل بدء التشغيل. تحقق من الشبكة وحاول مرة أخرى', checkoutConfirmed: 'تم تفعيل العضوية', checkoutProcessing: 'الدفع قيد المعالجة. حدّث لاحقًا.',
    connectionDropped: 'انقطع الاتصال. تتم إعادة الاتصال تلقائيًا', deviceLimit: 'تم بلوغ حد الأجهزة. أزل جهازًا للمتابعة.', devicesFailed: 'تعذّر تحميل الأجهزة',
    disconnectReportDelayed: 'تم قطع الاتصال. ستُعاد مزامنة حركة البيانات قريبًا', emailBound: 'تم ربط البريد الإلكتروني', guestIdentityUpdated: 'تم تحديث هوية الضيف الخاصة بك',
    loginRequired: 'انتهت صلاحية تسجيل الدخول. سجّل الدخول مجددًا أو تابع بحساب هذا الجهاز.', maintenance: 'صيانة الخدمة جارية. يرجى المحاولة لاحقًا.',
    mergeInfo: 'دمج الحساب: {status}', networkError: 'الشبكة غير متاحة. تحقق من الاتصال وأعد المحاولة.', nodeNotFound: 'الخادم غير متاح. تم تحديث القائمة.',
    nodeOffline: 'هذه العقدة غير متاحة مؤقتًا. تم تحديث القائمة؛ اختر عقدة أخرى.', notificationsUnread: 'لديك {count} رسائل غير مقروءة',
    rateLimited: 'محاولات كثيرة جدًا. حاول مرة أخرى بعد {seconds} ث.', redeemSuccess: 'تم استرداد الرمز', redeemSuccessServersDelayed: 'تم استرداد الرمز. ستظهر خوادم جديدة قريبًا',
    routingSaved: 'تم حفظ وضع التوجيه', routingSavedReconnect: 'تم حفظ التوجيه. أعد الاتصال لتطبيقه بالكامل', selectServer: 'اختر خادمًا', serverRefreshFailed: 'تعذّر تحديث قائمة الخوادم',
    serversCached: 'عرض الخوادم المحفوظة', sessionCleared: 'تم مسح الجلسة', sessionRepairFailed: 'فشل تحديث الجلسة. تحقق من الشبكة وحاول مرة أخرى', sessionRepaired: 'تمت استعادة الجلسة',
    settingsApplied: 'تم التطبيق', settingsSaveFailed: 'فشل حفظ الإعدادات. حاول بعد قليل', settingsSaved: 'تم حفظ الإعدادات', settingsSavedReconnect: 'تم حفظ الإعدادات. أعد الاتصال لتطبيقها بالكامل',
    sharedOnlyPrompt: 'نفدت حركة البيانات. تابع استخدام العقد المجانية أو رقِّ إلى VIP.', stalledSwitching: 'الشبكة غير مستقرة، جارٍ تبديل العقدة', switchedNode: 'تم التبديل تلقائيًا إلى {node}',
    trafficExceededDisconnect: 'نفدت حركة البيانات. تم قطع اتصال VPN.', trafficExhausted: 'نفدت حركة البيانات. قم بالترقية أو تواصل مع الدعم', upgradeRequired: 'هذه العقدة تتطلب عضوية VIP.',
  },
  tunnel: { disconnectFailed: 'فشل قطع الاتصال. حاول مرة أخرى.', logoutDisconnectFailed: 'فشل قطع الاتصال. حاول مرة أخرى.', orphanCleaned: 'تم اكتشاف اتصال VPN متبقٍ وتنظيفه.', reconnect: 'إعادة الاتصال' },
  update: {
    download: 'تنزيل التحديث', forcedBody: 'الإصدار {current} لم يعد مدعومًا. حدّث إلى {latest} للمتابعة.', forcedTitle: 'يلزم تحديث Zelmar VPN', later: 'لاحقًا',
    optionalBody: 'Zelmar VPN {latest} متاح. يمكنك التحديث لاحقًا.', optionalTitle: 'تحديث متاح', recheck: 'التحقق مجددًا', storeUpdateHint: 'حدّث عبر مدير الحزم',
  },
  welcome: {
    benefitNoAds: 'بلا إعلانات', benefitRegions: 'جميع مناطق VIP', benefitSpeed: 'مسارات أسرع', dismiss: 'ربما لاحقًا', experience: 'جرّبه الآن', expires: 'صالح حتى {date}',
    finePrint: 'تنتهي الهدية من تلقاء نفسها؛ لا يتم تحصيل أي رسوم.', title: '{duration} من VIP هدية منا',
  },
};
