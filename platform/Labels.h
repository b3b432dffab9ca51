// The two link labels of the About window.
//
// THTLabel draws a caption of simple markup (bold, line breaks, links) in black, transparent and
// word-wrapped. A click on a link hands its target to ShellOpen when the target contains "://" or
// starts with "mailto:" in any case; other targets do nothing.
//
// TProUrlLabel is one blue underlined link: red while the left button is held on it, navy once
// released over it, and then its target (or its caption when it has none) goes to ShellOpen.
// Both reach the desktop only through IUserInteraction, so tests see what they would open.
#pragma once

#include <QLabel>
#include <string>

class IUserInteraction;

class THTLabel : public QLabel {
  Q_OBJECT

 public:
  THTLabel(IUserInteraction& ui, QWidget* parent = nullptr);

  // Markup as Qt's rich text reads it: <b>, <br>, <a href="...">.
  void SetCaption(const QString& markup);
  // What a click on a link with this target does; public so tests need no mouse.
  void LinkClicked(const QString& target);

 private:
  IUserInteraction& fUi;
};

class TProUrlLabel : public QLabel {
  Q_OBJECT

 public:
  enum class State { Normal, Pressed, Visited };

  TProUrlLabel(IUserInteraction& ui, QWidget* parent = nullptr);

  void SetTarget(std::string target) { fTarget = std::move(target); }
  const std::string& Target() const { return fTarget; }
  State CurrentState() const { return fState; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void SetState(State state);

  IUserInteraction& fUi;
  std::string fTarget;
  State fState = State::Normal;
  State fStateBeforePress = State::Normal;  // restored when the button is released elsewhere
};
