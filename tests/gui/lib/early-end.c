/* Loaded into every process of a program under test (LD_PRELOAD): a web
 * process of the webview that starts while the file named by
 * ZELVOR_GUI_EARLY_END exists ends at once, before it has told the
 * program anything (as one that crashed on its first steps). The file is
 * removed, so that only one start ends so. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void end_early(void) {
  const char *flag = getenv("ZELVOR_GUI_EARLY_END");
  if (!flag) return;
  char name[32] = {0};
  FILE *f = fopen("/proc/self/comm", "r");
  if (!f) return;
  if (!fgets(name, sizeof name, f)) name[0] = 0;
  fclose(f);
  if (strncmp(name, "WebKitWebProces", 15) != 0) return;
  if (unlink(flag) == 0) _exit(1);
}
