-- The ERP tables that the reminder program reads and marks, with the columns it uses.
-- Loaded into a fresh database by the test fixtures and the demo.

create table parametros (
    razao varchar(50) not null,
    fantasia varchar(50),
    boleto int
) default charset = utf8mb4;

create table usuario (
    codigo int not null primary key,
    login varchar(30)
) default charset = utf8mb4;

create table cliente (
    codigo int not null primary key,
    razao varchar(150),
    email varchar(150),
    ativo char(1) not null default 'S',
    opcao varchar(20),
    usuario int
) default charset = utf8mb4;

create table ct_receber (
    codigo int unsigned not null auto_increment primary key,
    cliente int not null,
    parcela int unsigned,
    valor double,
    vencimento date,
    status char(1) not null default 'A',
    forma_pagto int,
    cobradoporemail date
) default charset = utf8mb4;
