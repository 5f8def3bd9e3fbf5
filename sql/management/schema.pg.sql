-- Management database of voice, PostgreSQL: online users, rooms, users and the command queue.
create table active (
    name        text not null,
    remoteip    text,
    remoteport  text,
    roomid      text,
    logintime   timestamp,
    talk        integer not null default 0,
    socketindex smallint
);
create index active_name on active (name);
create index active_roomid on active (roomid);

create table room (
    room_id   serial primary key,
    room_name varchar(50),
    max_num   integer,
    now_num   integer default 0,
    room_info varchar(255)
);

create table user_info (
    user_id     serial primary key,
    user_name   varchar(50),
    user_passwd varchar(128),
    user_level  integer
);

create table cmd (
    id  serial primary key,
    cmd varchar(255)
);
