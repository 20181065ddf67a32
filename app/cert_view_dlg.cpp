#include "app/cert_view_dlg.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

namespace qx::app {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

QString BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? QString::fromUtf8(data, static_cast<qsizetype>(n)).trimmed() : QString();
}

QString NameText(const X509_NAME* name, unsigned long flags) {
  Bio b(BIO_new(BIO_s_mem()), &BIO_free);
  if (!b || X509_NAME_print_ex(b.get(), name, 0, flags) < 0) return {};
  return BioText(b.get());
}

// The common name, else the whole name.
QString DisplayName(const X509_NAME* name) {
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
      QString out = QString::fromUtf8(reinterpret_cast<const char*>(utf8), n);
      OPENSSL_free(utf8);
      return out;
    }
  }
  return NameText(name, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
}

QString TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return QString::fromLatin1(buf);
}

QString Hex(const unsigned char* p, unsigned n, QChar sep) {
  QString out;
  for (unsigned i = 0; i < n; ++i) {
    if (i && !sep.isNull()) out += sep;
    out += QStringLiteral("%1").arg(p[i], 2, 16, QLatin1Char('0')).toUpper();
  }
  return out;
}

QString Fingerprint(X509* x, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(x, md, buf, &n) != 1) return {};
  return Hex(buf, n, QLatin1Char(' '));
}

}  // namespace

CertSummary DescribeCertificate(const uint8_t* der, uint32_t len) {
  CertSummary s;
  if (der == nullptr || len == 0) return s;
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(len)), &X509_free);
  if (!x) return s;
  s.valid = true;
  const unsigned long nameFlags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;
  s.issuedTo = DisplayName(X509_get_subject_name(x.get()));
  s.issuedBy = DisplayName(X509_get_issuer_name(x.get()));
  s.validFrom = TimeText(X509_get0_notBefore(x.get()));
  s.validTo = TimeText(X509_get0_notAfter(x.get()));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  s.serial = Hex(serial->data, static_cast<unsigned>(serial->length), QChar());
  s.sha1 = Fingerprint(x.get(), EVP_sha1());
  s.sha256 = Fingerprint(x.get(), EVP_sha256());

  s.details.push_back({CCertViewDlg::tr("版本"), QStringLiteral("V%1").arg(X509_get_version(x.get()) + 1)});
  s.details.push_back({CCertViewDlg::tr("序列号"), s.serial});
  s.details.push_back({CCertViewDlg::tr("签名算法"),
                       QString::fromLatin1(OBJ_nid2ln(X509_get_signature_nid(x.get())))});
  s.details.push_back({CCertViewDlg::tr("颁发者"), NameText(X509_get_issuer_name(x.get()), nameFlags)});
  s.details.push_back({CCertViewDlg::tr("有效期从"), s.validFrom});
  s.details.push_back({CCertViewDlg::tr("到"), s.validTo});
  s.details.push_back({CCertViewDlg::tr("使用者"), NameText(X509_get_subject_name(x.get()), nameFlags)});
  if (EVP_PKEY* key = X509_get0_pubkey(x.get())) {
    s.details.push_back({CCertViewDlg::tr("公钥"), QStringLiteral("%1 (%2 Bits)")
                                                   .arg(QString::fromLatin1(OBJ_nid2ln(EVP_PKEY_get_base_id(key))))
                                                   .arg(EVP_PKEY_get_bits(key))});
  }
  for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 0);
    Bio b(BIO_new(BIO_s_mem()), &BIO_free);
    QString value;
    if (b && X509V3_EXT_print(b.get(), ext, 0, 0) == 1) {
      value = BioText(b.get());
    } else {
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      value = Hex(data->data, static_cast<unsigned>(data->length), QLatin1Char(' '));
    }
    if (X509_EXTENSION_get_critical(ext)) value = CCertViewDlg::tr("[关键] ") + value;
    s.details.push_back({QString::fromLatin1(oid), value});
  }
  return s;
}

CCertViewDlg::CCertViewDlg(const CertSummary& c, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("cert_view_dialog"));
  setWindowTitle(tr("证书"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(480, 420);
  text_ = c.issuedTo;
  auto* layout = new QVBoxLayout(this);
  auto* tabs = new QTabWidget(this);
  auto* general = new QWidget(tabs);
  auto* form = new QFormLayout(general);
  auto* heading = new QLabel(tr("证书信息"), general);
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  form->addRow(heading);
  auto row = [&](const QString& label, const QString& value) {
    auto* v = new QLabel(value, general);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->setWordWrap(true);
    form->addRow(label, v);
  };
  row(tr("颁发给："), c.issuedTo);
  row(tr("颁发者："), c.issuedBy);
  row(tr("有效期："), tr("从 %1 到 %2").arg(c.validFrom, c.validTo));
  row(tr("序列号："), c.serial);
  row(tr("SHA-1 指纹："), c.sha1);
  row(tr("SHA-256 指纹："), c.sha256);
  tabs->addTab(general, tr("常规"));
  auto* details = new QTreeWidget(tabs);
  details->setColumnCount(2);
  details->setHeaderLabels({tr("字段"), tr("值")});
  details->setRootIsDecorated(false);
  for (const CertField& fld : c.details) {
    auto* item = new QTreeWidgetItem(details, QStringList{fld.name, fld.value.section(QLatin1Char('\n'), 0, 0)});
    item->setToolTip(1, fld.value);
  }
  details->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  tabs->addTab(details, tr("详细信息"));
  layout->addWidget(tabs);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  box->button(QDialogButtonBox::Ok)->setText(tr("确定"));
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(box);
}

void CCertViewDlg::TakeAnswer(const Answer& a) {
  if (a.button == Button::kOk)
    accept();
  else
    reject();
}

void ViewCert(const uint8_t* der, uint32_t len) {
  CertSummary s = DescribeCertificate(der, len);
  if (!s.valid) return;
  CCertViewDlg dlg(s);
  RunDialog(dlg);
}

}  // namespace qx::app
