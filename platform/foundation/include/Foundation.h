#pragma once
// The whole Foundation layer in one include.

#include "DispatchQueue.h"
#include "FileManager.h"
#include "FoundationPaths.h"
#include "JsonFile.h"
#include "MainBundle.h"
#include "MicrophoneAuthorization.h"
#include "NotificationCenter.h"
#include "StringFormat.h"
#include "SystemLog.h"
#include "UserDefaults.h"
