/* zmodem_send: sends files with Zmodem to whoever is on a serial line. It
 * opens COM1 (LINEDRV line 0), starts a send batch (protocol 1) with the
 * files and patterns named on its command line, polls until the batch is
 * done, prints the results and the transfer log, and closes the line.
 *
 * Shows: DRVCOM_SETLOGFILE, DRVCOM_SEND_FILES, polling
 * DRVCOM_ISTRANSFILESDONE (nothing waits: the batch runs on a thread of the
 * driver), DRVCOM_ABORT_TRANSFER when the batch takes too long, and the
 * results DRVCOM_NUM_FILES_SENT, DRVCOM_NUM_BYTES_SENT, DRVCOM_CPS,
 * DRVCOM_LAST_FILE_SUCCESS. Any terminal program that receives Zmodem can
 * be on the other end; lrzsz's rz on a pty stands in for one here:
 *
 *   cc zmodem_send.c $(pkg-config --cflags --libs corvane-linedrv) -o zmodem_send
 *   mkdir -p /tmp/inbox
 *   socat pty,raw,echo=0,link=/tmp/com1 system:'cd /tmp/inbox && rz -q' &
 *   CORVANE_COM1=/tmp/com1 ./zmodem_send report.pdf '*.txt'
 *
 * Names and patterns are separated by blanks, commas or semicolons in the
 * batch's list, so a file whose name holds one of them is named by a
 * pattern instead. A name or pattern that finds no file is reported, and
 * then nothing is sent. */
#include <corvane/linedrv.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define LINE 0 /* COM1 */
#define ZMODEM 1
#define LIST_SIZE 1024   /* the batch reads its list from at most this much */
#define LIMIT_SECONDS 600 /* then the batch is aborted */

static const char usage_text[] = "usage: zmodem_send [--] FILE...   (names or patterns, sent to COM1)\n";
static const char separators[] = " \t,;";

/* The regular files a name or pattern names, as the batch will find them.
 * The batch passes over an item that matches nothing without a word, and
 * its results then read as if all went well; so each item is looked at
 * first. */
static int files_matching(const char* item) {
  glob_t found;
  int count = 0;
  if (glob(item, GLOB_NOESCAPE, NULL, &found) != 0) return 0;
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    struct stat st;
    if (stat(found.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode)) ++count;
  }
  globfree(&found);
  return count;
}

int main(int argc, char** argv) {
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (strcmp(argv[first], "--") == 0) { /* names follow, even one like -x */
      ++first;
      break;
    }
    if (strcmp(argv[first], "-h") == 0 || strcmp(argv[first], "--help") == 0) {
      fputs(usage_text, stdout);
      return 0;
    }
    fprintf(stderr, "zmodem_send: unknown option %s\n%s", argv[first], usage_text);
    return 2;
  }
  if (first >= argc) {
    fputs(usage_text, stderr);
    return 2;
  }
  char list[LIST_SIZE] = "";
  for (int i = first; i < argc; ++i) {
    if (strlen(list) + strlen(argv[i]) + 2 > sizeof list) {
      fprintf(stderr, "zmodem_send: the list of names is too long\n");
      return 2;
    }
    if (i > first) strcat(list, " ");
    strcat(list, argv[i]);
  }

  /* The list as the batch splits it: at blanks, commas and semicolons. */
  char items[LIST_SIZE];
  strcpy(items, list);
  int expected = 0, missing = 0;
  for (char* item = strtok(items, separators); item != NULL; item = strtok(NULL, separators)) {
    const int n = files_matching(item);
    if (n == 0) {
      fprintf(stderr, "zmodem_send: %s: no such file\n", item);
      ++missing;
    }
    expected += n;
  }
  if (missing > 0) {
    fprintf(stderr, "zmodem_send: nothing sent\n");
    return 1;
  }

  if (!DRVCOM_OPENPORT(LINE, 57600)) {
    fprintf(stderr, "zmodem_send: cannot open COM1 (set CORVANE_COM1 to its device)\n");
    return 1;
  }
  /* One line per file: "/ z <bytes> <cps> <errors> <name>". */
  char log[64];
  snprintf(log, sizeof log, "/tmp/zmodem_send.%d.log", (int)getpid());
  DRVCOM_SETLOGFILE(LINE, log);

  printf("zmodem_send: sending %s\n", list);
  fflush(stdout);
  DRVCOM_SEND_FILES(LINE, ZMODEM, list, NULL);
  const time_t start = time(NULL);
  int aborted = 0;
  while (!DRVCOM_ISTRANSFILESDONE(LINE)) {
    if (!aborted && time(NULL) - start > LIMIT_SECONDS) {
      DRVCOM_ABORT_TRANSFER(LINE); /* the batch stops and cancels */
      aborted = 1;
    }
    usleep(50000); /* callers poll */
  }

  /* Success of the last file, and every file the names found. */
  const int files = DRVCOM_NUM_FILES_SENT(LINE);
  const int ok = DRVCOM_LAST_FILE_SUCCESS(LINE) && files >= expected;
  printf("zmodem_send: %d file(s) of %d, %d bytes, %d cps, %s\n", files, expected, DRVCOM_NUM_BYTES_SENT(LINE),
         DRVCOM_CPS(LINE), ok ? "all sent" : aborted ? "aborted" : "failed");
  FILE* f = fopen(log, "r");
  if (f != NULL) {
    char entry[512];
    while (fgets(entry, sizeof entry, f) != NULL) {
      entry[strcspn(entry, "\r\n")] = '\0'; /* log lines end in CR LF */
      printf("zmodem_send: log %s\n", entry);
    }
    fclose(f);
    remove(log);
  }
  DRVCOM_CLOSEPORT(LINE);
  return ok ? 0 : 1;
}
