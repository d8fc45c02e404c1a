// Persian texts laid over the English table.
import type { Group } from './table';

export const fa: Record<string, Group> = {
  common: {
    back: 'بازگشت', cancel: 'لغو', copied: 'کپی شد', copy: 'کپی', current: 'فعلی', delete: 'حذف', loading: 'در حال بارگذاری…', ok: 'باشه',
    openLink: 'باز کردن پیوند', retry: 'تلاش دوباره', save: 'ذخیره', saving: 'در حال ذخیره…', viewHelp: 'مشاهده راهنما',
  },
  connection: {
    blockedLine: 'این مسیر در دسترس نیست (ممکن است مسیر از کار افتاده یا حجم شما تمام شده باشد)', blockedSwitch: 'تغییر مسیر', blockedSwitchNote: 'شما را به یک مسیر در دسترس منتقل می‌کنیم.',
    connecting: 'در حال اتصال…', disconnectRetry: 'قطع اتصال کامل نشد. لطفاً دوباره تلاش کنید.', disconnectVPN: 'قطع VPN', disconnecting: 'در حال قطع اتصال…',
    disconnectingDetail: 'در حال بازگرداندن تنظیمات شبکه…', failed: 'اتصال ناموفق بود', killSwitchBlocking: 'دسترسی به شبکه توسط کلید قطع اضطراری مسدود شده است',
    otherVpnTakeover: 'یک VPN دیگر شبکه را در دست گرفت. اتصال Zelmar قطع شد.', protected: 'محافظت‌شده', reconnect: 'اتصال دوباره', recoverNetwork: 'بازگرداندن دسترسی شبکه',
    recovering: 'در حال بازیابی اتصال…', recoveryFailed: 'بازیابی اتصال ممکن نشد', restoreInternet: 'بازگرداندن اینترنت', stabilityHint: 'اتصال ناپایدار است؟ انتخاب خودکار را امتحان کنید',
    unprotected: 'محافظت‌نشده',
  },
  directUpdate: {
    cancel: 'لغو', cancelled: 'دانلود لغو شد.', disconnectAndInstall: 'قطع اتصال و نصب', disconnectWarning: 'نصب به‌روزرسانی اتصال VPN را قطع می‌کند.',
    downloading: 'در حال دانلود… {percent}٪', errorLaunch: 'اجرای نصب‌کننده ممکن نشد.', errorNetwork: 'دانلود ناموفق بود. شبکه را بررسی کنید و دوباره تلاش کنید.',
    errorSource: 'بستهٔ به‌روزرسانی از منبع مورد اعتماد نیست.', errorStorage: 'فضای دیسک برای به‌روزرسانی کافی نیست.', errorVerify: 'بررسی بستهٔ به‌روزرسانی ناموفق بود.',
    install: 'نصب به‌روزرسانی', installing: 'در حال نصب…', retry: 'تلاش دوباره', start: 'دانلود به‌روزرسانی', title: 'به‌روزرسانی {version}', verifying: 'در حال بررسی… {percent}٪',
    website: 'باز کردن وب‌سایت',
  },
  error: {
    connection: 'اتصال ناموفق بود. شبکه را بررسی کنید یا بعداً تلاش کنید', deviceLimit: 'به سقف دستگاه‌ها رسیدید. دستگاه‌های قدیمی را در حساب حذف کنید',
    generic: 'مشکلی پیش آمد. بعداً دوباره تلاش کنید.', rateLimited: 'تلاش‌های زیاد. بعداً دوباره تلاش کنید.', sandboxPermission: 'مجوز محیط ایزوله وجود ندارد: {permission}',
  },
  language: { applyAfterReopen: 'برخی متن‌ها پس از باز کردن دوباره تغییر می‌کنند', arabic: 'العربية', default: 'پیش‌فرض سیستم', english: 'English', persian: 'فارسی', turkish: 'Türkçe', zhHans: '简体中文' },
  ladder: {
    failedFree: 'اکنون اتصال به مسیر رایگان ممکن نیست. بعداً تلاش کنید یا از مسیر VIP استفاده کنید.', failedGeneric: 'اکنون اتصال ممکن نیست. بعداً دوباره تلاش کنید.',
    fairUseBody: 'مسیرهای رایگان اکنون برای حساب شما شلوغ است.', fairUseTitle: 'محدودیت استفادهٔ منصفانه', fairUseUpgrade: 'ارتقا به VIP', fairUseUseFree: 'ادامه با مسیرهای رایگان',
    progressBusy: 'شبکه شلوغ است. همچنان تلاش می‌کنیم، لطفاً صبر کنید…', progressLast: 'نزدیک است، آخرین مسیرها را امتحان می‌کنیم…', progressSearch: 'در حال یافتن مسیر در دسترس برای شما…',
    progressStart: 'در حال اتصال…', upgradeVip: 'ارتقا به VIP', vipEntry: 'مسیرهای VIP فوراً وصل می‌شوند',
  },
  maintenance: { body: 'در حال نگهداری سرویس هستیم؛ اتصال‌ها موقتاً در دسترس نیستند. حساب و تنظیمات شما تحت تأثیر قرار نمی‌گیرد.', title: 'نگهداری در حال انجام است' },
  nav: { account: 'حساب', home: 'خانه', main: 'ناوبری اصلی', servers: 'سرورها' },
  networkNotice: { dismiss: 'بستن', dismissLabel: 'بستن اعلان شبکه', exportLogs: 'خروجی گرفتن از گزارش‌ها', openDateSettings: 'باز کردن تنظیمات تاریخ و ساعت', openLogin: 'باز کردن صفحهٔ ورود' },
  recoveryLadder: { chooseOther: 'انتخاب مسیر دیگر', enableAuto: 'روشن کردن انتخاب خودکار', nextRetry: 'تلاش بعدی تا {seconds} ثانیه دیگر', retryNow: 'اکنون تلاش کن', searching: 'در حال یافتن مسیر در دسترس برای شما', switching: 'این مسیر در دسترس نیست. در حال تغییر مسیر برای شما…' },
  serviceRepair: { action: 'تعمیر', body: '«تعمیر» را انتخاب کنید و درخواست مدیر را تأیید کنید تا سرویس پس‌زمینه نصب شود.', busy: 'در حال تعمیر…', title: 'سرویس پس‌زمینه در حال اجرا نیست' },
  session: {
    continueSameAccount: 'ادامه با این حساب', emailLoginRequiredBody: 'برای ادامه با ایمیل خود وارد شوید.', emailLoginRequiredTitle: 'ورود لازم است', expiredBody: 'نشست شما منقضی شد.',
    loginRequiredBody: 'وارد شوید یا با حساب این دستگاه ادامه دهید.', loginRequiredTitle: 'ورود به Zelmar', paymentEmailConfirmedBody: 'ایمیل پرداخت تأیید شد: {email}',
    repairFailedBody: 'پس از چند تلاش دسترسی به سرور ممکن نشد. شبکه را بررسی کنید و دوباره تلاش کنید.', repairFailedTitle: 'بازیابی نشست ممکن نیست',
    repairingBody: 'بازیابی نشست {failures} بار ناموفق بود؛ به‌طور خودکار دوباره تلاش می‌شود.', repairingTitle: 'در حال بازیابی نشست…',
  },
  startup: { openLogs: 'باز کردن گزارش‌ها' },
  status: { connected: 'متصل', disconnected: 'قطع' },
  toast: {
    accessDenied: 'حساب شما اکنون نمی‌تواند به این گره وصل شود.', accountDeleted: 'حساب حذف شد', blockedSwitched: 'مسیر اصلی در دسترس نیست. به {node} تغییر کرد',
    bootstrapFailed: 'راه‌اندازی ناموفق بود. شبکه را بررسی کنید و دوباره تلاش کنید', checkoutConfirmed: 'عضویت فعال شد', checkoutProcessing: 'پرداخت در حال پردازش است. بعداً به‌روزرسانی کنید.',
    connectionDropped: 'اتصال قطع شد. در حال اتصال دوبارهٔ خودکار', deviceLimit: 'به سقف دستگاه‌ها رسیدید. برای ادامه یک دستگاه را حذف کنید.', devicesFailed: 'بارگذاری دستگاه‌ها ممکن نشد',
    disconnectReportDelayed: 'قطع شد. همگام‌سازی ترافیک به‌زودی دوباره انجام می‌شود', emailBound: 'ایمیل متصل شد', guestIdentityUpdated: 'هویت مهمان شما به‌روزرسانی شد',
    loginRequired: 'ورود شما منقضی شد. دوباره وارد شوید یا با حساب این دستگاه ادامه دهید.', maintenance: 'نگهداری سرویس در حال انجام است. لطفاً بعداً تلاش کنید.',
    mergeInfo: 'ادغام حساب: {status}', networkError: 'شبکه در دسترس نیست. اتصال را بررسی کنید و دوباره تلاش کنید.', nodeNotFound: 'سرور در دسترس نیست. فهرست به‌روزرسانی شد.',
    nodeOffline: 'این گره موقتاً در دسترس نیست. فهرست به‌روزرسانی شد؛ گره دیگری انتخاب کنید.', notificationsUnread: '{count} پیام خوانده‌نشده دارید',
    rateLimited: 'تلاش‌های زیاد. {seconds} ثانیه دیگر دوباره تلاش کنید.', redeemSuccess: 'کد اعمال شد', redeemSuccessServersDelayed: 'کد اعمال شد. سرورهای جدید به‌زودی نمایش داده می‌شوند',
    routingSaved: 'حالت مسیریابی ذخیره شد', routingSavedReconnect: 'مسیریابی ذخیره شد. برای اعمال کامل دوباره وصل شوید', selectServer: 'یک سرور انتخاب کنید', serverRefreshFailed: 'به‌روزرسانی فهرست سرورها ممکن نشد',
    serversCached: 'نمایش سرورهای ذخیره‌شده', sessionCleared: 'نشست پاک شد', sessionRepairFailed: 'به‌روزرسانی نشست ناموفق بود. شبکه را بررسی کنید و دوباره تلاش کنید', sessionRepaired: 'نشست بازیابی شد',
    settingsApplied: 'اعمال شد', settingsSaveFailed: 'ذخیرهٔ تنظیمات ناموفق بود. کمی بعد تلاش کنید', settingsSaved: 'تنظیمات ذخیره شد', settingsSavedReconnect: 'تنظیمات ذخیره شد. برای اعمال کامل دوباره وصل شوید',
    sharedOnlyPrompt: 'حجم تمام شد. با گره‌های رایگان ادامه دهید یا به VIP ارتقا دهید.', stalledSwitching: 'شبکه ناپایدار است، در حال تغییر گره', switchedNode: 'به‌طور خودکار به {node} تغییر کرد',
    trafficExceededDisconnect: 'حجم تمام شد. اتصال VPN قطع شد.', trafficExhausted: 'حجم تمام شده است. ارتقا دهید یا با پشتیبانی تماس بگیرید', upgradeRequired: 'این گره به عضویت VIP نیاز دارد.',
  },
  tunnel: { disconnectFailed: 'قطع اتصال ناموفق بود. دوباره تلاش کنید.', logoutDisconnectFailed: 'قطع اتصال ناموفق بود. دوباره تلاش کنید.', orphanCleaned: 'یک اتصال VPN باقی‌مانده شناسایی و پاک شد.', reconnect: 'اتصال دوباره' },
  update: {
    download: 'دانلود به‌روزرسانی', forcedBody: 'نسخهٔ {current} دیگر پشتیبانی نمی‌شود. برای ادامه به {latest} به‌روزرسانی کنید.', forcedTitle: 'به‌روزرسانی Zelmar VPN لازم است',
    later: 'بعداً', optionalBody: 'Zelmar VPN {latest} در دسترس است. می‌توانید بعداً به‌روزرسانی کنید.', optionalTitle: 'به‌روزرسانی در دسترس است', recheck: 'بررسی دوباره',
    storeUpdateHint: 'از طریق مدیر بسته به‌روزرسانی کنید',
  },
  welcome: {
    benefitNoAds: 'بدون تبلیغ', benefitRegions: 'همهٔ مناطق VIP', benefitSpeed: 'مسیرهای سریع‌تر', dismiss: 'شاید بعداً', experience: 'همین حالا امتحان کنید', expires: 'معتبر تا {date}',
    finePrint: 'هدیه خودبه‌خود پایان می‌یابد؛ هزینه‌ای دریافت نمی‌شود.', title: '{days} روز VIP هدیهٔ ما',
  },
};
