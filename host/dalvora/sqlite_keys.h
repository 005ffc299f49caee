// Key columns of a SQLite file that hold values no key of the module's can
// ever equal.
//
// HOW IT WORKS
//
// The module finds a loan's payments by comparing LIB.EMPLEADO and
// LIB.N_PRESTAMO with texts, and a concept by comparing CMP.CONCEPTO with
// one. SQLite compares a text with a value of another storage class by that
// class, not by what it holds: the text '1001' equals the integer 1001 only
// where the column's affinity first makes the text a number (a column
// declared INTEGER, REAL, NUMERIC and the like). In a column declared
// without a type, or ANY in a STRICT table, the integer is never found, and
// a blob is never found in any column. A LIB made by another tool may hold
// such keys, and its payments would be left out of every installment without
// a word, where PostgreSQL, comparing by the column's type, finds them.
//
// So each key column is looked at once when a connection opens. A STRICT
// table whose column is declared TEXT, INTEGER or REAL can hold no such value
// (the tables init makes), and costs nothing; any other is read through once
// for its first such value (a LIB of a million rows takes about 0.15 s).
// What was found is kept for the file as it then was (its path, size and
// time of change), so that the connections of one run read it once.
#ifndef VELTRO_DALVORA_SQLITE_KEYS_H
#define VELTRO_DALVORA_SQLITE_KEYS_H

#include <string>

struct sqlite3;

namespace dalvora {

// Why the keys of CMP and of LIB cannot all be found, each "" when they can
// (or when the table or its columns are not there: that is said elsewhere).
struct KeyProblems {
    std::string cmp, lib;
};

// Looks at the key columns of the database open on `db`, the file `path`.
KeyProblems sqlite_key_problems(sqlite3 *db, const std::string &path);

}  // namespace dalvora

#endif
