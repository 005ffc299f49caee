/*
 * Makes the example payroll database the way examples/payroll.sql says:
 * the tables as `veltro init` makes them, then the script's rows. Built for
 * each platform the C host example is tested on, so that it runs there on
 * the database a user would make.
 *
 *   example_db DATABASE SCRIPT
 *   example_db TARGET
 *
 * An existing DATABASE is replaced. With a TARGET alone (a PostgreSQL
 * server's, say) only the tables are made, through the data library, and
 * its client fills them. Exit status 0, or 1 with a message.
 */
#include <stdio.h>
#include <stdlib.h>

#include <sqlite3.h>

#include <veltro/dalvora.h>

/* The whole file as text, or NULL. */
static char *read_text(const char *path)
{
    FILE *f = fopen(path, "rb");
    char *text = NULL;
    long size;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0 &&
        (text = malloc((size_t)size + 1)) != NULL) {
        if (fread(text, 1, (size_t)size, f) == (size_t)size) {
            text[size] = '\0';
        } else {
            free(text);
            text = NULL;
        }
    }
    fclose(f);
    return text;
}

int main(int argc, char **argv)
{
    sqlite3 *db = NULL;
    char *script, *error = NULL;
    int rc;
    if (argc == 2) {
        if (dalvora_create_database(argv[1]) == DALVORA_OK) return 0;
        fprintf(stderr, "%s\n", dalvora_message());
        return 1;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s DATABASE SCRIPT | %s TARGET\n", argv[0], argv[0]);
        return 2;
    }
    script = read_text(argv[2]);
    if (!script) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    remove(argv[1]);
    if (dalvora_create_database(argv[1]) != DALVORA_OK) {
        fprintf(stderr, "%s\n", dalvora_message());
        free(script);
        return 1;
    }
    rc = sqlite3_open(argv[1], &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, script, NULL, NULL, &error);
    if (rc != SQLITE_OK) fprintf(stderr, "%s: %s\n", argv[2], error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    free(script);
    return rc == SQLITE_OK ? 0 : 1;
}
