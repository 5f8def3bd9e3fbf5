-- Sample rooms and users for the demo; works on SQLite and PostgreSQL.
insert into room (room_name, max_num, now_num, room_info) values ('大厅', 100, 0, '欢迎光临，随便聊聊');
insert into room (room_name, max_num, now_num, room_info) values ('音乐之声', 50, 0, '唱歌、听歌、聊音乐');
insert into room (room_name, max_num, now_num, room_info) values ('英语角', 30, 0, '只说英语的房间');
insert into room (room_name, max_num, now_num, room_info) values ('技术交流', 40, 0, '编程与网络');
insert into room (room_name, max_num, now_num, room_info) values ('夜话', 20, 0, '深夜电台');

-- Passwords are stored as SHA-256 digests, never as typed (these are of "demo1", "demo2", "demo3").
insert into user_info (user_name, user_passwd, user_level) values ('管理员', 'sha256:61ea51136a1eb39db39c889c9c53ebd21e5ce9e78721a6c2c40f8e16b782a879', 9);
insert into user_info (user_name, user_passwd, user_level) values ('小王', 'sha256:d2bfc8025ea4935a806fc25efa328dd3491fb3e89b1c4f3095f1fea9d6ef09e8', 1);
insert into user_info (user_name, user_passwd, user_level) values ('小李', 'sha256:ed882b45e7d23de0772cdb6028c0feaa5d7588deb5ded2030d915df47a9dcb89', 1);
