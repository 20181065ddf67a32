#pragma once
// The certificate viewer: a general page (issued to, issued by, validity, serial number, SHA-1 and
// SHA-256 fingerprints) and a details page with every field and extension.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/dialog_hook.h"

namespace qx::app {

struct CertField {
  QString name;
  QString value;
};

struct CertSummary {
  bool valid = false;
  QString issuedTo, issuedBy, validFrom, validTo, serial, sha1, sha256;
  std::vector<CertField> details;
};

// Decodes a DER certificate; valid is false when the bytes are not one.
CertSummary DescribeCertificate(const uint8_t* der, uint32_t len);

class CCertViewDlg : public QDialog, public IAnswerable {
  Q_OBJECT
 public:
  CCertViewDlg(const CertSummary& cert, QWidget* parent = nullptr);
  void TakeAnswer(const Answer& a) override;
  QString MessageText() const override { return text_; }

 private:
  QString text_;
};

// Shows the viewer modally without an owner window; nothing for bytes that are not a certificate.
void ViewCert(const uint8_t* der, uint32_t len);

}  // namespace qx::app
