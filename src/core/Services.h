#pragma once
// The process-wide system services and front-end callbacks. The application
// installs both once at start-up; tests install fakes.

#include "core/AppHost.h"
#include "core/SystemServices.h"

SystemServices& services();
bool hasServices();
void installServices(SystemServices* instance);  // not owned

AppHost& appHost();
bool hasAppHost();
void installAppHost(AppHost* instance);  // not owned
