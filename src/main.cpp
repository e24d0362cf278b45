// The program's entry: everything happens in the desktop application.
#include "ui/app.h"

int main() {
    olvadin::ui::main();
    return 0;
}
