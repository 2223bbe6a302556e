#pragma once
// Shared set-up of the tests that run Qt code: one QCoreApplication for the
// process, with HOME and the XDG folders pointed at a private temporary
// folder before anything reads a path, and a way to run the main queue until
// something has happened.

#include <QCoreApplication>
#include <QString>

#include <functional>

// The process's application, created on first use (or the one a widget
// test created before).
QCoreApplication& testApplication();

// Points HOME and the XDG folders at a private temporary folder, once.
void preparePrivateFolders();

// Runs the event loop until `done` answers true or `seconds` have passed;
// answers `done()`.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10.0);

// Runs the event loop for about `seconds`.
void pumpFor(double seconds);

// Remembers the log as it stands; recentLog() answers what came after.
void markLog();
QString recentLog();
