#pragma once
// Small helpers for the GTK front end: running work on the toolkit's thread,
// and the application's tray icon drawn in code (no image files to install).

#include <gtk/gtk.h>

#include <functional>

// Runs work on the GTK main loop's thread; callable from any thread.
void onMainThread(std::function<void()> work);

// The tray icon: normal, or with the upgrade notice mark.
GdkPixbuf* makeTrayIcon(bool upgradeNotice, int size = 22);
