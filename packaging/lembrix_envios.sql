-- The shared history of Lembrix (HISTORICO=ERP): one row per attempt to remind a customer.
-- Created once by the office in the ERP database: Lembrix never creates or alters it.
-- Times are UTC. The account of the program needs "insert, select" on it (and "delete" when
-- HISTORICODIAS removes old rows).

create table lembrix_envios (
    id bigint unsigned not null auto_increment primary key,
    momento datetime(3) not null,
    estacao varchar(255) not null,
    programa varchar(32) not null,
    execucao varchar(64) not null,
    resultado varchar(16) not null,
    escopo varchar(16) not null default '',
    motivo text not null,
    razao varchar(255) not null,
    email text not null,
    destinatarios text not null,
    documentos text not null,
    assunto text not null,
    message_id varchar(255) not null,
    resposta text not null,
    busca text not null,
    key lembrix_envios_momento (momento),
    key lembrix_envios_razao (razao)
) engine = InnoDB default charset = utf8mb4;
