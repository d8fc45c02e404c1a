// The dedicated-node table in Arabic, Persian and Turkish.
import type { Group } from './table';

export const arDedicated: Group = {
  back: 'رجوع', cancel: 'إلغاء', close: 'إغلاق', 'confirm.create': 'إنشاء العقدة', 'confirm.exclusive': 'أنت وحدك تستخدم هذه العقدة', 'confirm.ip': 'عنوان IP مخصص',
  'confirm.ipChanges': 'تغييرات IP المتبقية: {count}', 'confirm.limit': 'يمكنك إنشاء {limit} عقدة', 'confirm.promo': 'مشمولة في عرضك', 'confirm.region': 'المنطقة: {region}',
  'confirm.title': 'تأكيد عقدتك المخصصة', 'confirm.traffic': 'حركة البيانات: {traffic}', 'confirmDelete.action': 'حذف العقدة', 'confirmDelete.body': 'سيتم تحرير العقدة وعنوان IP الخاص بها. لا يمكن التراجع عن ذلك.',
  'confirmDelete.title': 'حذف هذه العقدة؟', 'confirmRebuild.body': 'ستُعاد بناء العقدة وتكون غير متاحة لبضع دقائق.', 'confirmRebuild.title': 'إعادة بناء هذه العقدة؟',
  'confirmReplace.body': 'ستحصل العقدة على عنوان IP جديد ويتوقف القديم عن العمل.', 'confirmReplace.title': 'استبدال عنوان IP؟', connect: 'اتصال', connected: 'متصل',
  create: 'إنشاء عقدة مخصصة', deletedToast: 'تم حذف العقدة المخصصة', 'error.busy': 'العقدة مشغولة. حاول بعد لحظات.', 'error.generic': 'فشل إجراء العقدة المخصصة. حاول لاحقًا.',
  'error.ipLimit': 'لم تتبق تغييرات IP في هذه الدورة.', 'error.notEntitled': 'خطتك لا تشمل العقد المخصصة.', 'error.notFound': 'لم تعد العقدة موجودة.', 'error.promoEnded': 'انتهى العرض.',
  'error.quota': 'بلغت حد العقد المخصصة.', 'error.region': 'هذه المنطقة غير متاحة.', expiringSoon: 'تنتهي قريبًا', introLine: 'خادم خاص بعنوان IP خاص به', introMembers: 'لأعضاء VIP',
  learnMore: 'اعرف المزيد', ipChangedToast: 'تم استبدال عنوان IP', manage: 'إدارة', 'manage.delete': 'حذف العقدة', 'manage.expires': 'تنتهي في', 'manage.protocol': 'البروتوكول',
  'manage.rebuild': 'إعادة البناء', 'manage.region': 'المنطقة', 'manage.regionFixed': 'لا يمكن تغيير المنطقة', 'manage.replaceIp': 'استبدال IP', 'manage.status': 'الحالة',
  'manage.title': 'العقدة المخصصة', 'manage.traffic': 'حركة البيانات', 'manage.trafficValue': '{used} من {limit}', next: 'التالي', ok: 'حسنًا', 'progress.allocating': 'جارٍ تخصيص عنوان IP…',
  'progress.checking': 'جارٍ فحص العقدة…', 'progress.chooseRegion': 'اختر منطقة', 'progress.deploying': 'جارٍ نشر الخادم…', 'progress.done': 'عقدتك جاهزة',
  'progress.leave': 'يمكنك المغادرة؛ سنواصل العمل في الخلفية', 'progress.title': 'جارٍ إنشاء عقدتك', promoEnded: 'انتهى العرض', promoUntil: 'مجانًا حتى {date}', readyToast: 'عقدتك المخصصة جاهزة',
  'regions.empty': 'لا توجد مناطق متاحة', 'regions.loading': 'جارٍ تحميل المناطق…', 'regions.ready': 'متاحة', 'regions.recommended': 'موصى بها', 'regions.title': 'اختر منطقة',
  'regions.unavailable': 'غير متاحة', 'status.creating': 'قيد الإنشاء', 'status.deleting': 'قيد الحذف', 'status.exhausted': 'نفدت حركة البيانات', 'status.failed': 'فشل',
  'status.grace': 'فترة سماح', 'status.ready': 'جاهزة', 'status.replacing': 'جارٍ استبدال IP', title: 'العقدة المخصصة', upgrade: 'ترقية', viewProgress: 'عرض التقدم',
};

export const faDedicated: Group = {
  back: 'بازگشت', cancel: 'لغو', close: 'بستن', 'confirm.create': 'ساخت گره', 'confirm.exclusive': 'فقط شما از این گره استفاده می‌کنید', 'confirm.ip': 'نشانی IP اختصاصی',
  'confirm.ipChanges': 'تغییرات IP باقی‌مانده: {count}', 'confirm.limit': 'می‌توانید {limit} گره بسازید', 'confirm.promo': 'در پیشنهاد ویژهٔ شما گنجانده شده', 'confirm.region': 'منطقه: {region}',
  'confirm.title': 'تأیید گره اختصاصی شما', 'confirm.traffic': 'ترافیک: {traffic}', 'confirmDelete.action': 'حذف گره', 'confirmDelete.body': 'گره و نشانی IP آن آزاد می‌شوند. این کار برگشت‌پذیر نیست.',
  'confirmDelete.title': 'این گره حذف شود؟', 'confirmRebuild.body': 'گره از نو ساخته می‌شود و چند دقیقه در دسترس نیست.', 'confirmRebuild.title': 'این گره از نو ساخته شود؟',
  'confirmReplace.body': 'گره نشانی IP تازه‌ای می‌گیرد و نشانی قبلی از کار می‌افتد.', 'confirmReplace.title': 'نشانی IP جایگزین شود؟', connect: 'اتصال', connected: 'متصل',
  create: 'ساخت گره اختصاصی', deletedToast: 'گره اختصاصی حذف شد', 'error.busy': 'گره مشغول است. کمی بعد تلاش کنید.', 'error.generic': 'عملیات گره اختصاصی ناموفق بود. بعداً تلاش کنید.',
  'error.ipLimit': 'در این دوره تغییر IP دیگری باقی نمانده است.', 'error.notEntitled': 'طرح شما شامل گره اختصاصی نیست.', 'error.notFound': 'این گره دیگر وجود ندارد.', 'error.promoEnded': 'پیشنهاد ویژه به پایان رسیده است.',
  'error.quota': 'به سقف گره‌های اختصاصی رسیدید.', 'error.region': 'این منطقه در دسترس نیست.', expiringSoon: 'به‌زودی منقضی می‌شود', introLine: 'یک سرور خصوصی با نشانی IP خودش', introMembers: 'برای اعضای VIP',
  learnMore: 'بیشتر بدانید', ipChangedToast: 'نشانی IP جایگزین شد', manage: 'مدیریت', 'manage.delete': 'حذف گره', 'manage.expires': 'انقضا', 'manage.protocol': 'پروتکل',
  'manage.rebuild': 'ساخت دوباره', 'manage.region': 'منطقه', 'manage.regionFixed': 'منطقه قابل تغییر نیست', 'manage.replaceIp': 'جایگزینی IP', 'manage.status': 'وضعیت',
  'manage.title': 'گره اختصاصی', 'manage.traffic': 'ترافیک', 'manage.trafficValue': '{used} از {limit}', next: 'بعدی', ok: 'باشه', 'progress.allocating': 'در حال اختصاص نشانی IP…',
  'progress.checking': 'در حال بررسی گره…', 'progress.chooseRegion': 'یک منطقه انتخاب کنید', 'progress.deploying': 'در حال راه‌اندازی سرور…', 'progress.done': 'گره شما آماده است',
  'progress.leave': 'می‌توانید بروید؛ ما در پس‌زمینه ادامه می‌دهیم', 'progress.title': 'در حال ساخت گره شما', promoEnded: 'پیشنهاد ویژه تمام شد', promoUntil: 'رایگان تا {date}', readyToast: 'گره اختصاصی شما آماده است',
  'regions.empty': 'منطقه‌ای در دسترس نیست', 'regions.loading': 'در حال بارگذاری مناطق…', 'regions.ready': 'در دسترس', 'regions.recommended': 'پیشنهادی', 'regions.title': 'یک منطقه انتخاب کنید',
  'regions.unavailable': 'در دسترس نیست', 'status.creating': 'در حال ساخت', 'status.deleting': 'در حال حذف', 'status.exhausted': 'ترافیک تمام شد', 'status.failed': 'ناموفق',
  'status.grace': 'مهلت', 'status.ready': 'آماده', 'status.replacing': 'در حال جایگزینی IP', title: 'گره اختصاصی', upgrade: 'ارتقا', viewProgress: 'مشاهدهٔ پیشرفت',
};

export const trDedicated: Group = {
  back: 'Geri', cancel: 'İptal', close: 'Kapat', 'confirm.create': 'Düğüm oluştur', 'confirm.exclusive': 'Bu düğümü yalnızca siz kullanırsınız', 'confirm.ip': 'Özel IP adresi',
  'confirm.ipChanges': 'Kalan IP değişikliği: {count}', 'confirm.limit': '{limit} düğüm oluşturabilirsiniz', 'confirm.promo': 'Kampanyanıza dahil', 'confirm.region': 'Bölge: {region}',
  'confirm.title': 'Özel düğümünüzü onaylayın', 'confirm.traffic': 'Trafik: {traffic}', 'confirmDelete.action': 'Düğümü sil', 'confirmDelete.body': 'Düğüm ve IP adresi serbest bırakılacak. Bu işlem geri alınamaz.',
  'confirmDelete.title': 'Bu düğüm silinsin mi?', 'confirmRebuild.body': 'Düğüm yeniden kurulacak ve birkaç dakika kullanılamayacak.', 'confirmRebuild.title': 'Bu düğüm yeniden kurulsun mu?',
  'confirmReplace.body': 'Düğüm yeni bir IP adresi alır. Eskisi çalışmayı bırakır.', 'confirmReplace.title': 'IP adresi değiştirilsin mi?', connect: 'Bağlan', connected: 'Bağlı',
  create: 'Özel düğüm oluştur', deletedToast: 'Özel düğüm silindi', 'error.busy': 'Düğüm meşgul. Birazdan tekrar deneyin.', 'error.generic': 'Özel düğüm işlemi başarısız. Daha sonra deneyin.',
  'error.ipLimit': 'Bu dönem için IP değişikliği hakkı kalmadı.', 'error.notEntitled': 'Planınız özel düğüm içermiyor.', 'error.notFound': 'Düğüm artık yok.', 'error.promoEnded': 'Kampanya sona erdi.',
  'error.quota': 'Özel düğüm sınırına ulaştınız.', 'error.region': 'Bu bölge kullanılamıyor.', expiringSoon: 'Yakında sona eriyor', introLine: 'Kendi IP adresi olan özel bir sunucu', introMembers: 'VIP üyeler için',
  learnMore: 'Daha fazla bilgi', ipChangedToast: 'IP adresi değiştirildi', manage: 'Yönet', 'manage.delete': 'Düğümü sil', 'manage.expires': 'Bitiş', 'manage.protocol': 'Protokol',
  'manage.rebuild': 'Yeniden kur', 'manage.region': 'Bölge', 'manage.regionFixed': 'Bölge değiştirilemez', 'manage.replaceIp': "IP'yi değiştir", 'manage.status': 'Durum',
  'manage.title': 'Özel düğüm', 'manage.traffic': 'Trafik', 'manage.trafficValue': '{used} / {limit}', next: 'İleri', ok: 'Tamam', 'progress.allocating': 'IP adresi ayrılıyor…',
  'progress.checking': 'Düğüm denetleniyor…', 'progress.chooseRegion': 'Bir bölge seçin', 'progress.deploying': 'Sunucu kuruluyor…', 'progress.done': 'Düğümünüz hazır',
  'progress.leave': 'Ayrılabilirsiniz; arka planda çalışmaya devam ediyoruz', 'progress.title': 'Düğümünüz oluşturuluyor', promoEnded: 'Kampanya sona erdi', promoUntil: '{date} tarihine kadar ücretsiz', readyToast: 'Özel düğümünüz hazır',
  'regions.empty': 'Kullanılabilir bölge yok', 'regions.loading': 'Bölgeler yükleniyor…', 'regions.ready': 'Kullanılabilir', 'regions.recommended': 'Önerilen', 'regions.title': 'Bir bölge seçin',
  'regions.unavailable': 'Kullanılamıyor', 'status.creating': 'Oluşturuluyor', 'status.deleting': 'Siliniyor', 'status.exhausted': 'Trafik bitti', 'status.failed': 'Başarısız',
  'status.grace': 'Ek süre', 'status.ready': 'Hazır', 'status.replacing': 'IP değiştiriliyor', title: 'Özel düğüm', upgrade: 'Yükselt', viewProgress: 'İlerlemeyi gör',
};
