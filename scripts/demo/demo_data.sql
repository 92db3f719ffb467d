-- Demo ERP data, loaded after tests/data/erp_schema.sql into the database "erp" of a
-- throw-away server. Due dates are relative to the server's date, so the demo works any day.
--
-- Reminded by the demo: Padaria São João (due tomorrow), Açougue Irmãos Gonçalves (two
-- addresses in one e-mail text, due in two days), Farmácia Esperança (due today).
-- Left alone: Oficina Antiga (inactive customer), Livraria Cultura Viva (already reminded
-- today), Restaurante Bom Sabor (due in five days).

insert into parametros (razao, fantasia, boleto)
values ('Distribuidora Exemplo Comércio Ltda', 'Distribuidora Exemplo', 7);

insert into usuario (codigo, login) values (1, 'operador');

insert into cliente (codigo, razao, email, ativo, opcao, usuario) values
    (1, 'Operador do Financeiro', 'operador@distribuidora-exemplo.test', 'S', 'FUNCIONARIO', 1),
    (10, 'Padaria São João Ltda', 'financeiro@padariasaojoao.test', 'S', 'CLIENTE', null),
    (11, 'Açougue Irmãos Gonçalves', 'contato@irmaosgoncalves.test; compras@irmaosgoncalves.test',
        'S', 'CLIENTE', null),
    (12, 'Farmácia Esperança', 'contas@farmaciaesperanca.test', 'S', 'CLIENTE', null),
    (13, 'Oficina Antiga', 'oficina@antiga.test', 'N', 'CLIENTE', null),
    (14, 'Livraria Cultura Viva', 'livraria@culturaviva.test', 'S', 'CLIENTE', null),
    (15, 'Restaurante Bom Sabor', 'caixa@bomsabor.test', 'S', 'CLIENTE', null);

insert into ct_receber (codigo, cliente, parcela, valor, vencimento, status, forma_pagto,
                        cobradoporemail) values
    (5001, 10, 1, 1234.50, current_date + interval 1 day, 'A', 7, null),
    (5002, 11, 2, 87.90, current_date + interval 2 day, 'A', 7, null),
    (5003, 12, 3, 2590.00, current_date, 'A', 7, null),
    (5004, 13, 1, 310.00, current_date + interval 1 day, 'A', 7, null),
    (5005, 14, 1, 45.00, current_date + interval 1 day, 'A', 7, current_date),
    (5006, 15, 4, 990.00, current_date + interval 5 day, 'A', 7, null);

-- The rights an operator gives the program's account: read the four tables, mark reminders.
-- The window's account has no password (the demo has no credential store); the dispatcher's
-- password comes from a password file.
create user 'lembrix_demo'@'127.0.0.1' identified by 'demo-db-pass';
create user 'lembrix_demo_gui'@'127.0.0.1';
grant select on erp.ct_receber to 'lembrix_demo'@'127.0.0.1', 'lembrix_demo_gui'@'127.0.0.1';
grant select on erp.cliente to 'lembrix_demo'@'127.0.0.1', 'lembrix_demo_gui'@'127.0.0.1';
grant select on erp.parametros to 'lembrix_demo'@'127.0.0.1', 'lembrix_demo_gui'@'127.0.0.1';
grant select on erp.usuario to 'lembrix_demo'@'127.0.0.1', 'lembrix_demo_gui'@'127.0.0.1';
grant update (cobradoporemail) on erp.ct_receber
    to 'lembrix_demo'@'127.0.0.1', 'lembrix_demo_gui'@'127.0.0.1';
