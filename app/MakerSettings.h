// The maker's settings: web and mail addresses, the developer credit and the four products that the
// About window advertises. They are defaults kept in one file (resources/maker.ini) compiled into
// the program, so no address is scattered through the code.
#pragma once

#include <array>
#include <string>

struct TProductAd {
  std::string Name;
  std::string Url;
  std::string Description;
};

struct TMakerSettings {
  std::string HomePage;     // opened by Help > Other Marbrisk Products and the About window
  std::string HomeCaption;  // the home page as the About window shows it
  std::string SupportSite;  // opened by Help > Request Support
  std::string SupportMail;  // the address only; links use "mailto:" + it
  std::string Developer;    // the developer credit
  std::array<TProductAd, 4> Products;

  std::string SupportMailLink() const { return "mailto:" + SupportMail; }
};

// Reads the defaults compiled into the program.
TMakerSettings LoadMakerSettings();
