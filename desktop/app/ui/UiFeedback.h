// User feedback available to every page: the busy overlay, toasts,
// snackbars and confirmation dialogs. The QML layer shows what is asked here.
#pragma once

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class UiFeedback : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)
  Q_PROPERTY(QRectF pageArea READ pageArea NOTIFY pageAreaChanged)

 public:
  static UiFeedback& instance();

  bool busy() const { return busy_; }
  QString busyText() const { return busyText_; }

  // The overlay stays until closed; the window stays usable.
  Q_INVOKABLE void showBusy(const QString& text = QString());
  Q_INVOKABLE void closeBusy();
  // Toasts: an icon and a text in the middle of the window for 2 s.
  Q_INVOKABLE void toastSuccess(const QString& text) { emit toast("success", text); }
  Q_INVOKABLE void toastError(const QString& text) { emit toast("error", text); }
  Q_INVOKABLE void toastInfo(const QString& text) { emit toast("info", text); }
  // A snackbar at the bottom: a title and a text, 2 s.
  Q_INVOKABLE void showSnackbar(const QString& title, const QString& text) { emit snackbar(title, text); }
  // The same for a given time; hideSnackbar drops the one shown now.
  Q_INVOKABLE void showSnackbarFor(const QString& title, const QString& text, int ms) {
    emit snackbarTimed(title, text, ms);
  }
  Q_INVOKABLE void hideSnackbar() { emit snackbarHidden(); }
  // A snackbar at the top for 3 s; several show one after another.
  Q_INVOKABLE void showSnackbarTop(const QString& title, const QString& text) {
    emit snackbarTop(title, text, 3000);
  }
  // Where the pages are drawn (window coordinates): snackbars stay inside it,
  // clear of the rail and the status panel. An empty rect means the window.
  Q_INVOKABLE void setPageArea(qreal x, qreal y, qreal w, qreal h) {
    pageArea_ = QRectF(x, y, w, h);
    emit pageAreaChanged();
  }
  QRectF pageArea() const { return pageArea_; }

  // A modal dialog with "general_cancel" and "general_confirm"; true when confirmed.
  QCoro::Task<bool> confirm(QString title, QString text);
  Q_INVOKABLE void answer(int id, bool confirmed);

  // A modal dialog with buttons of its own; the index of the one pressed.
  // Buttons listed in keepOpen run onKeptOpen and leave the dialog up.
  QCoro::Task<int> dialog(QString title, QString text, QStringList buttons, QList<int> keepOpen = {},
                          std::function<void(int)> onKeptOpen = {});
  Q_INVOKABLE void choose(int id, int button);
  // A toast at the bottom of the window for ms milliseconds, closed by a tap.
  Q_INVOKABLE void toastBottom(const QString& text, int ms) { emit bottomToast(text, ms); }
  // Calls `work` after `ms` on the client's clock, unless `context` is gone by then.
  Q_INVOKABLE void after(int ms, QObject* context, const QJSValue& work);

 signals:
  void busyChanged();
  void toast(const QString& kind, const QString& text);
  void snackbar(const QString& title, const QString& text);
  void snackbarTimed(const QString& title, const QString& text, int ms);
  void snackbarHidden();
  void snackbarTop(const QString& title, const QString& text, int ms);
  void pageAreaChanged();
  void confirmRequested(int id, const QString& title, const QString& text);
  void answered(int id, bool confirmed);
  void dialogRequested(int id, const QString& title, const QString& text, const QStringList& buttons,
                       const QVariantList& keepOpen);
  void chosen(int id, int button);
  void bottomToast(const QString& text, int ms);

 private:
  bool busy_ = false;
  QString busyText_;
  int nextId_ = 1;
  QRectF pageArea_;
};
