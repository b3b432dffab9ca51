// UTF-8 check with a Windows-1252 fallback, and file-name conversion (see TextCodec.h).
#include "TextCodec.h"

#include <QFile>
#include <QStringDecoder>

#include "Windows1252.h"

// Each byte becomes exactly one QChar, so the string is sized once and filled in place.
QString Windows1252ToString(std::string_view bytes) {
  QString text;
  text.resize(static_cast<qsizetype>(bytes.size()));
  QChar* out = text.data();
  for (char byte : bytes) {
    const auto c = static_cast<uint8_t>(byte);
    *out++ = QChar(text::Windows1252Char(c));
  }
  return text;
}

QString DisplayText(std::string_view bytes) {
  // Stateless makes a sequence cut off at the end an error instead of input held for a later call.
  // A lone byte 0xE9 therefore fails as UTF-8, and the whole text is read as Windows-1252, giving
  // "é".
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  return Windows1252ToString(bytes);
}

QString ToQtFileName(const std::string& name) {
  return QFile::decodeName(QByteArray::fromStdString(name));
}

std::string FromQtFileName(const QString& name) {
  return QFile::encodeName(name).toStdString();
}
