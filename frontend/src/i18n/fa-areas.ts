// Persian texts of the area tables: consent, diagnostics, feedback, payment options, lifetime and guest checkout.
import type { Group } from './table';
import { faDedicated } from './dedicated-ar-fa-tr';

export const faAreas: Record<string, Group> = {
  dedicated: faDedicated,
  account: { lifetimeDetail: 'عضویت مادام‌العمر، بدون تمدید', lifetimeMember: 'عضو مادام‌العمر' },
  subscription: { payAlipay: 'پرداخت با Alipay', payCard: 'پرداخت با کارت', payWithStripe: 'پرداخت با Stripe' },
  paymentRecovery: { help: 'پرداخت کامل نشد؟ دوباره باز کنید یا با پشتیبانی تماس بگیرید.', reopen: 'باز کردن دوبارهٔ پرداخت' },
  reporting: {
    continue: 'ادامه', controls: 'هر زمان می‌توانید این را در تنظیمات تغییر دهید.', crash: 'گزارش خرابی', crashDetail: 'ارسال گزارش هنگام از کار افتادن برنامه',
    excluded: 'ما هرگز تاریخچهٔ مرور، محتوای ترافیک یا درخواست‌های DNS را جمع‌آوری نمی‌کنیم.', privacy: 'سیاست حریم خصوصی', processors: 'پردازشگران داده',
    saveFailed: 'ذخیرهٔ انتخاب شما ممکن نشد', title: 'به بهبود Zelmar کمک کنید', usage: 'آمار استفاده', usageDetail: 'اشتراک‌گذاری آمار ناشناس استفاده',
  },
  diagnostics: {
    agree: 'موافقم و ارسال', close: 'بستن', code: 'کد عیب‌یابی', collecting: 'در حال جمع‌آوری اطلاعات عیب‌یابی…', consent: 'گزارش‌های عیب‌یابی تلاش‌های اتصال شما را شرح می‌دهند و شامل تاریخچهٔ مرور نیستند.',
    copied: 'کد کپی شد', copy: 'کپی کد', copyFailed: 'کپی کد ممکن نشد', dailyLimit: 'به سقف بارگذاری روزانه رسیدید. فردا دوباره تلاش کنید.', decline: 'اکنون نه',
    failed: 'بارگذاری ناموفق بود. بعداً تلاش کنید.', loginRequired: 'برای ارسال اطلاعات عیب‌یابی وارد شوید.', rateLimited: 'بارگذاری‌های زیاد. بعداً تلاش کنید.',
    requested: 'پشتیبانی اطلاعات عیب‌یابی این دستگاه را درخواست کرده است.', retry: 'تلاش دوباره', send: 'ارسال اطلاعات عیب‌یابی', success: 'اطلاعات عیب‌یابی ارسال شد. کد را با پشتیبانی به اشتراک بگذارید.',
    title: 'عیب‌یابی', tooLarge: 'گزارش‌ها برای بارگذاری بیش از حد بزرگ‌اند.', unavailable: 'بارگذاری اطلاعات عیب‌یابی اکنون در دسترس نیست.', uploadNow: 'اکنون بارگذاری کن',
    uploading: 'در حال بارگذاری…', verboseConsent: 'گزارش‌گیری دقیق تا {until} روشن می‌ماند.',
  },
  feedback: {
    attach: 'پیوست گزارش‌های عیب‌یابی', attachmentFailed: 'پیوست گزارش‌ها ممکن نشد.', bug: 'مشکل', failed: 'ارسال بازخورد ممکن نشد. بعداً تلاش کنید.', feature: 'پیشنهاد',
    message: 'پیام', other: 'سایر', question: 'پرسش', required: 'لطفاً پیامی بنویسید.', subject: 'موضوع', submit: 'ارسال', submitting: 'در حال ارسال…',
    success: 'سپاس! بازخورد شما ارسال شد.', title: 'ارسال بازخورد', tooLarge: 'پیام بیش از حد طولانی است.', type: 'نوع',
  },
  lifetime: {
    accountEntry: 'عضویت مادام‌العمر', alreadyActive: 'عضویت مادام‌العمر از قبل فعال است', annualEquivalent: 'حدود {price} در سال', cancel: 'لغو',
    cardPrompt: 'یک‌بار با کارت بپردازید', continue: 'ادامه', devices: 'تا {count} دستگاه', oneTime: 'پرداخت یک‌باره', payCard: 'پرداخت با کارت', soldOut: 'تمام شد',
    storePrompt: 'خرید از فروشگاه', terms: 'شرایط عضویت مادام‌العمر', title: 'VIP مادام‌العمر', unavailable: 'عضویت مادام‌العمر در دسترس نیست',
  },
  guestCheckout: {
    activated: 'عضویت روی این دستگاه فعال شد', bindEmail: 'برای حفظ عضویت، یک ایمیل متصل کنید', bindOtherEmail: 'استفاده از ایمیل دیگر', bound: 'ایمیل متصل شد',
    checkoutOpen: 'یک پرداخت هنوز روی حساب دیگری باز است. ابتدا آن را تکمیل یا لغو کنید.', confirmEmail: 'تأیید ایمیل', contactSupport: 'تماس با پشتیبانی',
    emailMissing: 'یک نشانی ایمیل وارد کنید', emailTaken: 'این ایمیل متعلق به حساب دیگری است', haveAccount: 'از قبل حساب دارم', networkUnavailable: 'شبکه در دسترس نیست. دوباره تلاش کنید.',
    purchaseExists: 'این دستگاه خریدی دارد که قابل ادغام نیست.', rateLimited: 'تلاش‌های زیاد. بعداً تلاش کنید.', supportEmail: 'support@zelmar.app',
    useOriginalAccount: 'استفاده از حساب اصلی', useOriginalAccountBody: 'برای حفظ خرید، با حسابی که خرید را انجام داده وارد شوید.',
  },
};
