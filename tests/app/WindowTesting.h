// What the window tests share: the main window started as the program starts it, with the About
// window of its start-up closed from inside its modal loop, driven through a scripted interaction.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>
#include <memory>

#include "MainForm.h"
#include "ScriptedUserInteraction.h"

// Closes the next About window from inside its modal loop.
inline void CloseNextAbout() {
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll] {
    auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!about || !about->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    about->accept();
  });
  poll->start();
}

// The main window past its About window, shown and exposed; null if it never got on the screen.
inline std::unique_ptr<TfrmMain> StartMainWindow(TScriptedUserInteraction& ui) {
  CloseNextAbout();
  auto main = std::make_unique<TfrmMain>(ui);
  main->show();
  if (!QTest::qWaitForWindowExposed(main.get())) return nullptr;
  return main;
}
