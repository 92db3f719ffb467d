<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>lembrix</name>
    <message>
        <source>Usage: lembrix [--help | --version]
Opens the window that sends the payment reminders due within three days.

The settings file is ERP.INI beside the executable when there is one, otherwise
$XDG_CONFIG_HOME/lembrix/ERP.INI (~/.config/lembrix/ERP.INI when XDG_CONFIG_HOME is unset);
the passwords live in the credential store.
</source>
        <translation>Uso: lembrix [--help | --version]
Abre a janela que envia os avisos dos boletos que vencem nos próximos três dias.

O arquivo de configurações é o ERP.INI ao lado do executável, quando existe; senão
$XDG_CONFIG_HOME/lembrix/ERP.INI (~/.config/lembrix/ERP.INI sem XDG_CONFIG_HOME);
as senhas ficam no cofre de senhas.
</translation>
    </message>
    <message>
        <source>Settings file for you here: %1</source>
        <translation>Seu arquivo de configurações aqui: %1</translation>
    </message>
</context>
<context>
    <name>lembrix-dispatch</name>
    <message>
        <source>Usage: lembrix-dispatch [OPTION]...
Sends the payment reminders due within three days, as the window&apos;s run does.

  --config FILE              settings file (default: ERP.INI beside the executable when
                             there is one, otherwise /etc/lembrix/ERP.INI)
  --date YYYY-MM-DD          reference date of the run (default: today)
  --db-password-file FILE    database password, instead of the credential store
  --smtp-password-file FILE  SMTP password, instead of the credential store
  --dry-run                  compose the reminders, send nothing, mark nothing
  --output DIR               with --dry-run: where each reminder is written as .eml
  --keep-going               go on past a reminder that failed on its own (an address
                             refused before sending, a 4xx or 5xx reply to its MAIL, RCPT
                             or DATA); it is tried again by the next run. A failure of the
                             connection, TLS, login or database still stops the run
                             (the same as CONTINUARAPOSFALHA=1 in the settings file)
  --history                  print the history of the reminders (every attempt, newest
                             first) instead of a run; with --from DATE and --to DATE
                             (YYYY-MM-DD, local days, both included), --search TEXT
                             (customer, e-mail or document number; case and accents
                             ignored) and --csv (UTF-8 with BOM, &quot;;&quot;-separated, CRLF;
                             --csv-documents: one line per document, each amount in a
                             field of its own); --history-file FILE reads another
                             history file (the timer&apos;s /var/lib/lembrix/historico.sqlite)
  --test-email [ADDRESS]     send one sample reminder, subject &quot;[TESTE] ...&quot;, to ADDRESS
                             (default: the SMTP user&apos;s own address) and show the SMTP
                             dialogue with secrets masked; reads and marks nothing in the
                             database
  --oauth-login              sign in with OAuth 2.0 (AUTENTICACAO=OAUTH2): shows the code
                             to type at the provider&apos;s page (OAUTH2FLUXO=DISPOSITIVO) or
                             the address to open (NAVEGADOR), and keeps the authorization
  --oauth-logout             revoke the kept authorization at the provider (when it has a
                             revocation endpoint) and forget it
  --oauth-token-file FILE    keep the OAuth 2.0 authorization in FILE (created 0600;
                             refused when other users can read it) instead of the
                             credential store: the unattended runs&apos; way
  --oauth-client-secret-file FILE
                             the client secret of OAUTH2FLUXO=APLICATIVO, instead of the
                             credential store
  --help                     show this text
  --version                  show the version

The first log line names the settings file that was read.
Passwords: without a desktop session (cron, ssh, a service) the credential store is not
reachable, so give both --db-password-file and --smtp-password-file; each file holds the
password on its first line and should be readable by the scheduling user only.

Settings of section LEMBRIX read by this program besides the connection ones:
  CONTINUARAPOSFALHA=1  as --keep-going
  MAXPORMINUTO=N        at most N reminders a minute, each at least 60 s / N after the
                        one before (0, the default: no limit)
  UMACONEXAO=1          one SMTP session for the whole run (RSET between reminders, a
                        new login only after a failure or a closed connection)
  PIPELINING=1          MAIL, RCPT and DATA sent together when the server offers
                        PIPELINING (without UMACONEXAO=1, QUIT goes with the end of data)
  REDIRECIONAR=ADDRESS  every reminder goes to ADDRESS instead of the customers, and
                        nothing is marked (to try the program on a copy of the ERP)
  AGRUPAR=1             one message per customer and e-mail text with all of its
                        receivables due in the run, marked together once it was sent
  HISTORICO=            where every attempt is recorded: empty (the default) the file
                        $STATE_DIRECTORY/historico.sqlite when STATE_DIRECTORY is set
                        (the packaged timer: /var/lib/lembrix), else
                        $XDG_DATA_HOME/lembrix/historico.sqlite; ERP the table
                        lembrix_envios of the ERP database (see the README); 0 none
  HISTORICODIAS=N       rows older than N days are removed at the start of a run (0,
                        the default: keep every row)

A reminder the server throttles is tried again after 60 s, 120 s, 240 s... while the
run&apos;s throttle waits stay within 15 minutes. Throttling is a 421 reply at any point, or a
4.7.x reply to the greeting, EHLO, MAIL FROM or the end of the data; a 4xx reply to one
RCPT is that reminder&apos;s own (temporary) failure.

Log lines go to stdout, ending with a summary line (sent, failed, not processed, time);
the error message of a failed reminder goes to stderr.
SIGTERM or SIGINT (systemctl stop, Ctrl+C) end the run after the reminder in flight, with
what the server took marked and the summary written; a second one ends it at once.

Exit status:
   0  every reminder was sent, none was due, or another station was sending
   1  one or more reminders failed (the others were sent), or the history could not
      record some of them
   2  configuration error (option, settings or password file), or the database failed a
      query or a marking
  69  the mail server or the database could not be used (connect, TLS, login)
  75  temporary: throttled past the run&apos;s 15 minutes, a time-out or a dropped connection
 130  stopped by SIGINT; 143 stopped by SIGTERM (128 + the signal)

</source>
        <translation>Uso: lembrix-dispatch [OPÇÃO]...
Envia os avisos dos boletos que vencem nos próximos três dias, como o disparo da janela.

  --config ARQUIVO           arquivo de configurações (padrão: o ERP.INI ao lado do
                             executável, quando existe; senão /etc/lembrix/ERP.INI)
  --date AAAA-MM-DD          data base do disparo (padrão: hoje)
  --db-password-file ARQUIVO senha do banco de dados, em vez do cofre de senhas
  --smtp-password-file ARQUIVO
                             senha do SMTP, em vez do cofre de senhas
  --dry-run                  monta os avisos, não envia nem marca nada
  --output PASTA             com --dry-run: onde cada aviso é gravado como .eml
  --keep-going               segue depois de um aviso que falhou sozinho (um endereço
                             recusado antes do envio, uma resposta 4xx ou 5xx ao MAIL,
                             RCPT ou DATA dele); o próximo disparo tenta de novo. Uma falha
                             da conexão, do TLS, do login ou do banco ainda encerra o
                             disparo (o mesmo que CONTINUARAPOSFALHA=1 nas configurações)
  --history                  mostra o histórico dos avisos (cada tentativa, as mais novas
                             primeiro) em vez de disparar; com --from DATA e --to DATA
                             (AAAA-MM-DD, dias locais, os dois incluídos), --search TEXTO
                             (cliente, e-mail ou número do documento; sem diferença de
                             maiúsculas e acentos) e --csv (UTF-8 com BOM, separado por
                             &quot;;&quot;, CRLF; --csv-documents: uma linha por documento, cada
                             valor num campo próprio); --history-file ARQUIVO lê outro
                             histórico (o do timer, /var/lib/lembrix/historico.sqlite)
  --test-email [ENDEREÇO]    envia um aviso de exemplo, assunto &quot;[TESTE] ...&quot;, para
                             ENDEREÇO (padrão: o do próprio usuário do SMTP) e mostra o
                             diálogo SMTP com os segredos mascarados; não lê nem marca nada
                             no banco de dados
  --oauth-login              entra com OAuth 2.0 (AUTENTICACAO=OAUTH2): mostra o código a
                             digitar na página do provedor (OAUTH2FLUXO=DISPOSITIVO) ou o
                             endereço a abrir (NAVEGADOR) e guarda a autorização
  --oauth-logout             revoga a autorização guardada no provedor (quando ele tem um
                             endpoint de revogação) e a esquece
  --oauth-token-file ARQUIVO guarda a autorização OAuth 2.0 em ARQUIVO (criado 0600;
                             recusado quando outros usuários podem lê-lo) em vez do cofre
                             de senhas: o jeito dos disparos sem ninguém
  --oauth-client-secret-file ARQUIVO
                             o segredo do cliente de OAUTH2FLUXO=APLICATIVO, em vez do
                             cofre de senhas
  --help                     mostra este texto
  --version                  mostra a versão

A primeira linha do log nomeia o arquivo de configurações lido.
Senhas: sem uma sessão de área de trabalho (cron, ssh, um serviço) o cofre de senhas não
está ao alcance; informe --db-password-file e --smtp-password-file; cada arquivo traz a
senha na primeira linha e deve poder ser lido só pelo usuário do agendamento.

Configurações da seção LEMBRIX lidas por este programa além das de conexão:
  CONTINUARAPOSFALHA=1  como --keep-going
  MAXPORMINUTO=N        no máximo N avisos por minuto, cada um pelo menos 60 s / N depois
                        do anterior (0, o padrão: sem limite)
  UMACONEXAO=1          uma sessão SMTP para o disparo inteiro (RSET entre os avisos, novo
                        login só depois de uma falha ou de uma conexão fechada)
  PIPELINING=1          MAIL, RCPT e DATA enviados juntos quando o servidor oferece
                        PIPELINING (sem UMACONEXAO=1, o QUIT vai com o fim dos dados)
  REDIRECIONAR=ENDEREÇO todos os avisos vão para ENDEREÇO em vez dos clientes, e nada é
                        marcado (para experimentar o programa numa cópia do ERP)
  AGRUPAR=1             uma mensagem por cliente e texto de e-mail com todos os
                        recebíveis dele no disparo, marcados juntos depois do envio
  HISTORICO=            onde cada tentativa é registrada: vazio (o padrão) o arquivo
                        $STATE_DIRECTORY/historico.sqlite quando STATE_DIRECTORY existe
                        (o timer do pacote: /var/lib/lembrix), senão
                        $XDG_DATA_HOME/lembrix/historico.sqlite; ERP a tabela
                        lembrix_envios do banco do ERP (veja o README); 0 nenhum
  HISTORICODIAS=N       as linhas com mais de N dias são apagadas no início do disparo
                        (0, o padrão: guarda todas)

Um aviso que o servidor limita é tentado de novo depois de 60 s, 120 s, 240 s... enquanto
as esperas do disparo ficam dentro de 15 minutos. Limite é uma resposta 421 em qualquer
ponto, ou uma resposta 4.7.x à saudação, ao EHLO, ao MAIL FROM ou ao fim dos dados; uma
resposta 4xx a um RCPT é falha (temporária) só daquele aviso.

As linhas do log vão para a saída padrão, terminando com uma linha de resumo (enviados,
com falha, não processados, duração); a mensagem de erro de um aviso que falhou vai para a
saída de erros.
SIGTERM ou SIGINT (systemctl stop, Ctrl+C) encerram o disparo depois do aviso em
andamento, com o que o servidor aceitou marcado e o resumo escrito; um segundo encerra na
hora.

Código de saída:
   0  todos os avisos foram enviados, nenhum vencia, ou outra estação estava disparando
   1  um ou mais avisos falharam (os outros foram enviados), ou o histórico não pôde
      registrar alguns deles
   2  erro de configuração (opção, arquivo de configurações ou de senha), ou o banco de
      dados falhou numa consulta ou numa marcação
  69  o servidor de e-mail ou o banco de dados não pôde ser usado (conexão, TLS, login)
  75  temporário: limitado além dos 15 minutos do disparo, tempo esgotado ou conexão caída
 130  encerrado por SIGINT; 143 encerrado por SIGTERM (128 + o sinal)

</translation>
    </message>
    <message>
        <source>%1 expects YYYY-MM-DD, not &quot;%2&quot;</source>
        <translation>%1 espera AAAA-MM-DD, não &quot;%2&quot;</translation>
    </message>
    <message>
        <source>option %1 needs a value</source>
        <translation>a opção %1 precisa de um valor</translation>
    </message>
    <message>
        <source>unknown option %1 (see --help)</source>
        <translation>opção desconhecida %1 (veja --help)</translation>
    </message>
    <message>
        <source>--dry-run and --output DIR go together</source>
        <translation>--dry-run e --output DIR vão juntas</translation>
    </message>
    <message>
        <source>--test-email does not go with --dry-run</source>
        <translation>--test-email não vai com --dry-run</translation>
    </message>
    <message>
        <source>--from, --to, --search, --csv and --history-file go with --history</source>
        <translation>--from, --to, --search, --csv e --history-file vão com --history</translation>
    </message>
    <message>
        <source>--history goes alone (with --from, --to, --search and --csv)</source>
        <translation>--history vai sozinha (com --from, --to, --search e --csv)</translation>
    </message>
    <message>
        <source>--oauth-login and --oauth-logout go alone (without --test-email or --dry-run)</source>
        <translation>--oauth-login e --oauth-logout vão sozinhas (sem --test-email nem --dry-run)</translation>
    </message>
    <message>
        <source>the password file %1 can be read by other users; restrict it with chmod 640 %1</source>
        <translation>o arquivo de senha %1 pode ser lido por outros usuários; restrinja-o com chmod 640 %1</translation>
    </message>
    <message>
        <source>cannot read the password file %1</source>
        <translation>não foi possível ler o arquivo de senha %1</translation>
    </message>
    <message>
        <source>settings file not found: %1</source>
        <translation>arquivo de configuração inexistente: %1</translation>
    </message>
    <message>
        <source>the history is off (HISTORICO=0)</source>
        <translation>o histórico está desligado (HISTORICO=0)</translation>
    </message>
    <message>
        <source>Settings file of this run: %1</source>
        <translation>Arquivo de configurações desta execução: %1</translation>
    </message>
</context>
</TS>
