/*
 * Maps a database error number to a StoreProblem and turns a StoreFailure into one Portuguese
 * sentence built from the run's settings. DatabaseError's constructors classify the number with
 * databaseProblem. They narrow the statement's needed grants to those the driver's text names,
 * through namedGrants, before handing the failure to StoreError. databaseCause later reads the
 * failure's problem and missing grants to choose the wording, and uses connecting to tell a
 * connection that was never made from one that failed during the run.
 */
#include "erp/databaseproblem.h"

#include <algorithm>
#include <utility>

#include "textutil/text.h"

namespace lembrix::erp {

// A pure lookup: any code not listed here, including 0 when the driver gives none, becomes Other,
// whose sentence in databaseCause depends only on connecting.
StoreProblem databaseProblem(int code) {
    switch (code) {
        case 1045:  // access denied for user (using password)
        case 1698:  // access denied, no password for an account that needs one
            return StoreProblem::WrongLogin;
        case 2002:  // no connection through the socket
        case 2003:  // no connection to host:port
        case 2006:  // server has gone away
        case 2013:  // connection lost during a query
            return StoreProblem::ServerNotAnswering;
        case 2005:  // unknown host
            return StoreProblem::UnknownHost;
        case 1049:  // unknown database
            return StoreProblem::UnknownDatabase;
        case 1146:  // no such table
            return StoreProblem::MissingTable;
        case 1044:  // access denied to the database
        case 1142:  // command denied on a table
        case 1143:  // command denied on a column
            return StoreProblem::AccessRefused;
        default:
            return StoreProblem::Other;
    }
}

namespace {

// The brace list follows StoreFailure's member order: the problem first, then the driver's text as
// the detail, then the grants.
run::StoreFailure failureOf(const std::string& text, StoreProblem problem,
                            std::vector<TableGrant> missing) {
    return {problem, text, std::move(missing)};
}

}  // namespace

// Classifies by number and keeps only the grants the text names; e.g. code 1142 with a text naming
// `cliente` and needed {select usuario, select cliente} gives AccessRefused with only select
// cliente.
DatabaseError::DatabaseError(const std::string& text, int code,
                             const std::vector<TableGrant>& needed)
    : StoreError(failureOf(text, databaseProblem(code), namedGrants(text, needed))), code_(code) {}

// Used for failures found before any statement runs, such as an invalid port: code_ stays 0 and
// there are no grants.
DatabaseError::DatabaseError(const std::string& text, StoreProblem problem)
    : StoreError(failureOf(text, problem, {})) {}

namespace {

// Whether `text` holds `name` as a quoted identifier: 'name' or `name`, the quote possibly
// coming after "database." or "`database`.".
bool namesIdentifier(std::string_view text, std::string_view name) {
    // Every occurrence is tried, not just the first, because the name may also appear earlier as
    // part of a longer word; e.g. for cliente in "denied on 'cliente_x' for `cliente`", the first
    // hit fails on '_' and the second passes.
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        // An occurrence at the very start or end has no character on one side, so it cannot be
        // quoted; skipping it also keeps text[at - 1] and text[end] in range.
        if (at == 0 || end >= text.size()) {
            continue;
        }
        const char before = text[at - 1];
        const char after = text[end];
        // The '.' before the name accepts 'db.cliente'; the closing side must be a quote, so
        // 'clientes' does not match cliente.
        if ((before == '\'' || before == '`' || before == '.') && (after == '\'' || after == '`')) {
            return true;
        }
    }
    return false;
}

std::string quoted(const std::string& text) {
    return "\"" + textutil::printableText(text) + "\"";
}

std::string userText(const config::Settings& settings) {
    // An empty user is shown as "em branco" rather than as an empty pair of quotes.
    return settings.usuarioBanco.empty() ? std::string("em branco") : quoted(settings.usuarioBanco);
}

// Host and port are trimmed separately before being joined; e.g. host " db " and port "3307" give
// db:3307.
std::string serverText(const config::Settings& settings) {
    return textutil::printableText(textutil::trim(settings.host) + ":" +
                                   textutil::trim(settings.porta));
}

// Gives a statement an administrator can run, e.g. grant select on erp.cliente when banco is erp;
// only the database name passes through printableText.
std::string grantText(const TableGrant& grant, const config::Settings& settings) {
    return "grant " + grant.privilege + " on " + textutil::printableText(settings.banco) + "." +
           grant.table;
}

// "a", "a e b", "a, b e c".
std::string listText(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            // Only the gap before the last item is " e "; one item gets no separator, and no items
            // give an empty string.
            out += i + 1 == items.size() ? " e " : ", ";
        }
        out += items[i];
    }
    return out;
}

}  // namespace

// Keeps needed's order; the fallback to all of needed means that a refusal whose text names no
// table still lists every grant the statement needs.
std::vector<TableGrant> namedGrants(std::string_view text, const std::vector<TableGrant>& needed) {
    std::vector<TableGrant> named;
    std::copy_if(needed.begin(), needed.end(), std::back_inserter(named),
                 [text](const TableGrant& grant) { return namesIdentifier(text, grant.table); });
    return named.empty() ? needed : named;
}

// Short enough that the cause, stamped, fits the window's one status line.
std::string databaseCause(const StoreFailure& failure, const config::Settings& settings,
                          bool connecting) {
    // Every case returns except Other, which falls out of the switch to the generic sentence at
    // the end.
    switch (failure.problem) {
        case StoreProblem::WrongLogin:
            return "Banco de dados recusou o usuário " + userText(settings) +
                   " ou a senha: confira \"Usuario:\" e \"Senha:\".";
        case StoreProblem::ServerNotAnswering:
            // connecting separates a server never reached (check the settings) from one lost
            // during the run (try again later).
            if (connecting) {
                return "Banco de dados não responde em " + serverText(settings) +
                       ": confira \"Host:\", \"Porta\" e se o servidor está ligado.";
            }
            return "Banco de dados em " + serverText(settings) +
                   " parou de responder: dispare de novo mais tarde.";
        case StoreProblem::UnknownHost:
            return "Host do banco de dados " + quoted(textutil::trim(settings.host)) +
                   " não encontrado: confira \"Host:\".";
        case StoreProblem::UnknownDatabase:
            return "Banco " + quoted(settings.banco) + " não existe em " + serverText(settings) +
                   ": confira \"Banco:\".";
        case StoreProblem::MissingTable: {
            // Tables are de-duplicated in their first order, since several grants may name the
            // same table; e.g. {select cliente, update cliente} names cliente once.
            std::vector<std::string> tables;
            for (const TableGrant& grant : failure.missing) {
                if (std::find(tables.begin(), tables.end(), grant.table) == tables.end()) {
                    tables.push_back(grant.table);
                }
            }
            // No tables gives the generic phrase, one table the singular, and two or more the "uma
            // das tabelas" list.
            const std::string what = tables.empty() ? std::string("Falta uma tabela do ERP")
                                     : tables.size() == 1
                                         ? "Falta a tabela " + tables.front()
                                         : "Falta uma das tabelas " + listText(tables);
            return what + " no banco " + quoted(settings.banco) +
                   ": confira se \"Banco:\" é o do ERP.";
        }
        case StoreProblem::InvalidPort:
            return "Porta do banco de dados " + quoted(settings.porta) +
                   " não é um número de 1 a 65535: confira \"Porta\".";
        case StoreProblem::AccessRefused: {
            // Refused on the database as a whole: the server gives an account without any
            // privilege there the same answer whether the database exists or not.
            if (failure.missing.empty()) {
                return "Banco " + quoted(settings.banco) + " não existe em " +
                       serverText(settings) + " ou o usuário " + userText(settings) +
                       " não tem acesso a ele: confira \"Banco:\" e as permissões.";
            }
            // Each missing grant becomes its own grant statement, joined with listText, so the
            // administrator is given the exact commands.
            std::vector<std::string> grants;
            for (const TableGrant& grant : failure.missing) {
                grants.push_back(grantText(grant, settings));
            }
            return "Usuário " + userText(settings) +
                   " sem permissão: peça ao administrador do banco \"" + listText(grants) + "\".";
        }
        case StoreProblem::Other:
            break;
    }
    // Other ends here, and so does any problem the switch does not return for.
    return connecting
               ? "Não foi possível conectar ao banco de dados em " + serverText(settings) + "."
               : std::string("O banco de dados recusou um comando do disparo.");
}

}  // namespace lembrix::erp
