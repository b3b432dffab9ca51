// Reading the maker's settings from the compiled-in defaults file (see MakerSettings.h).
#include "MakerSettings.h"

#include <QSettings>
#include <QString>

namespace {

// An unquoted value with commas reads as a list; the text meant is the whole line.
std::string Value(const QSettings& settings, const char* key) {
  const QVariant value = settings.value(key);
  if (value.typeId() == QMetaType::QStringList)
    return value.toStringList().join(", ").toStdString();
  return value.toString().toStdString();
}

}  // namespace

TMakerSettings LoadMakerSettings() {
  const QSettings file(":/maker.ini", QSettings::IniFormat);
  TMakerSettings maker;
  maker.HomePage = Value(file, "Maker/HomePage");
  maker.HomeCaption = Value(file, "Maker/HomeCaption");
  maker.SupportSite = Value(file, "Maker/SupportSite");
  maker.SupportMail = Value(file, "Maker/SupportMail");
  maker.Developer = Value(file, "Maker/Developer");
  for (size_t i = 0; i < maker.Products.size(); ++i) {
    const std::string group = "Product" + std::to_string(i + 1) + "/";
    maker.Products[i].Name = Value(file, (group + "Name").c_str());
    maker.Products[i].Url = Value(file, (group + "Url").c_str());
    maker.Products[i].Description = Value(file, (group + "Description").c_str());
  }
  return maker;
}
