// Arabic texts of the area tables: consent, diagnostics, feedback, payment options, lifetime and guest checkout.
import type { Group } from './table';
import { arDedicated } from './dedicated-ar-fa-tr';

export const arAreas: Record<string, Group> = {
  dedicated: arDedicated,
  account: { lifetimeDetail: 'عضوية مدى الحياة بلا تجديد', lifetimeMember: 'عضو مدى الحياة' },
  subscription: { payAlipay: 'الدفع عبر Alipay', payCard: 'الدفع بالبطاقة', payWithStripe: 'الدفع عبر Stripe' },
  paymentRecovery: { help: 'لم يكتمل الدفع؟ أعد فتحه أو تواصل مع الدعم.', reopen: 'إعادة فتح الدفع' },
  reporting: {
    continue: 'متابعة', controls: 'يمكنك تغيير ذلك في أي وقت من الإعدادات.', crash: 'تقارير الأعطال', crashDetail: 'إرسال تقرير عند تعطل التطبيق',
    excluded: 'لا نجمع أبدًا سجل التصفح أو محتوى حركة البيانات أو استعلامات DNS.', privacy: 'سياسة الخصوصية', processors: 'معالجو البيانات',
    saveFailed: 'تعذّر حفظ اختيارك', title: 'ساعد في تحسين Zelmar', usage: 'إحصاءات الاستخدام', usageDetail: 'مشاركة إحصاءات استخدام مجهولة',
  },
  diagnostics: {
    agree: 'موافقة وإرسال', close: 'إغلاق', code: 'رمز التشخيص', collecting: 'جارٍ جمع بيانات التشخيص…', consent: 'تصف سجلات التشخيص محاولات اتصالك ولا تحتوي على سجل التصفح.',
    copied: 'تم نسخ الرمز', copy: 'نسخ الرمز', copyFailed: 'تعذّر نسخ الرمز', dailyLimit: 'بلغت الحد اليومي للرفع. حاول غدًا.', decline: 'ليس الآن',
    failed: 'فشل الرفع. حاول لاحقًا.', loginRequired: 'سجّل الدخول لإرسال بيانات التشخيص.', rateLimited: 'عمليات رفع كثيرة. حاول لاحقًا.',
    requested: 'طلب الدعم بيانات التشخيص من هذا الجهاز.', retry: 'إعادة المحاولة', send: 'إرسال التشخيص', success: 'تم إرسال التشخيص. شارك الرمز مع الدعم.',
    title: 'التشخيص', tooLarge: 'السجلات كبيرة جدًا للرفع.', unavailable: 'رفع التشخيص غير متاح الآن.', uploadNow: 'ارفع الآن', uploading: 'جارٍ الرفع…',
    verboseConsent: 'يبقى التسجيل المفصّل مفعّلًا حتى {until}.',
  },
  feedback: {
    attach: 'إرفاق سجلات التشخيص', attachmentFailed: 'تعذّر إرفاق السجلات.', bug: 'مشكلة', failed: 'تعذّر إرسال الملاحظات. حاول لاحقًا.', feature: 'اقتراح',
    message: 'الرسالة', other: 'أخرى', question: 'سؤال', required: 'يرجى كتابة رسالة.', subject: 'الموضوع', submit: 'إرسال', submitting: 'جارٍ الإرسال…',
    success: 'شكرًا! تم إرسال ملاحظاتك.', title: 'إرسال ملاحظات', tooLarge: 'الرسالة طويلة جدًا.', type: 'النوع',
  },
  lifetime: {
    accountEntry: 'عضوية مدى الحياة', alreadyActive: 'عضوية مدى الحياة مفعّلة بالفعل', annualEquivalent: 'حوالي {price} سنويًا', cancel: 'إلغاء',
    cardPrompt: 'ادفع مرة واحدة بالبطاقة', continue: 'متابعة', devices: 'حتى {count} أجهزة', oneTime: 'دفعة واحدة', payCard: 'الدفع بالبطاقة', soldOut: 'نفدت الكمية',
    storePrompt: 'الشراء من المتجر', terms: 'شروط عضوية مدى الحياة', title: 'VIP مدى الحياة', unavailable: 'عضوية مدى الحياة غير متاحة',
  },
  guestCheckout: {
    activated: 'تم تفعيل العضوية على هذا الجهاز', bindEmail: 'اربط بريدًا إلكترونيًا للاحتفاظ بعضويتك', bindOtherEmail: 'استخدام بريد آخر', bound: 'تم ربط البريد',
    checkoutOpen: 'لا يزال هناك دفع مفتوح على حساب آخر. أكمله أو ألغه أولًا.', confirmEmail: 'تأكيد البريد', contactSupport: 'التواصل مع الدعم',
    emailMissing: 'أدخل عنوان بريد إلكتروني', emailTaken: 'هذا البريد يخص حسابًا آخر', haveAccount: 'لدي حساب بالفعل', networkUnavailable: 'الشبكة غير متاحة. حاول مجددًا.',
    purchaseExists: 'لدى هذا الجهاز عملية شراء لا يمكن دمجها.', rateLimited: 'محاولات كثيرة جدًا. حاول لاحقًا.', supportEmail: 'support@zelmar.app',
    useOriginalAccount: 'استخدام الحساب الأصلي', useOriginalAccountBody: 'سجّل الدخول بالحساب الذي أجرى الشراء للاحتفاظ به.',
  },
};
