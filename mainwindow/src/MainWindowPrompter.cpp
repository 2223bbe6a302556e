#include "MainWindowPrompter.h"

std::shared_ptr<MainWindowPrompter> MakeSheetPrompter() {
    return nullptr;
}
