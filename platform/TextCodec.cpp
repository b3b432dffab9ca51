// UTF-8 check with a Windows-1252 fallback, and file-name conversion (see TextCodec.h).
#include "TextCodec.h"

#include <QFile>
#include <QStringDecoder>
#include <array>

namespace {

// 0x80 to 0x9F of Windows-1252. The five unassigned bytes map to the C1 control of the same value,
// as Windows' own conversion does, so every byte has a character.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

QString Windows1252ToString(std::string_view bytes) {
  QString text;
  text.resize(static_cast<qsizetype>(bytes.size()));
  QChar* out = text.data();
  for (char byte : bytes) {
    const auto c = static_cast<uint8_t>(byte);
    *out++ = QChar(c >= 0x80 && c < 0xA0 ? kHighControls[c - 0x80] : char16_t{c});
  }
  return text;
}

QString DisplayText(std::string_view bytes) {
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
