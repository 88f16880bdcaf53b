#pragma once
// The process-wide servent table. The application installs it once at
// start-up; tests install their own.

class ServentTable;

ServentTable& servents();
bool hasServents();
void installServents(ServentTable* table);  // not owned
